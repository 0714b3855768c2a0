/*
 * Reads a process's entry in Linux's process table and turns its start into wall-clock time.
 * read_proc_stat loads the text and parse_proc_stat takes it apart field by field, from a view
 * that next_field shortens; started_at then adds the ticks to the boot time. Each of these gives
 * nullopt when its input cannot be read.
 */
#include "foundation/process/proc_stat.hpp"

#include "foundation/io/file_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace vo::foundation::process {

namespace {

std::optional<std::int64_t> boot_time_seconds() {
    auto stat = read_regular_file("/proc/stat", kTextFileBound);
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    std::int64_t v = 0;
    // 7 is the length of the searched text, line feed and space included; the line feed ties the
    // match to the start of a line.
    const char* from = stat->data() + at + 7;
    if (std::from_chars(from, stat->data() + stat->size(), v).ec != std::errc{}) return std::nullopt;
    return v;
}

// The next space-separated field of `rest`, taken off its front.
std::string_view next_field(std::string_view& rest) {
    // Both searches give npos when nothing is found; min turns that into the whole rest, so the
    // end of the line yields an empty field.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const auto end = std::min(rest.find(' '), rest.size());
    const auto field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

template <typename T>
bool read_number(std::string_view field, T& out) {
    return !field.empty() && std::from_chars(field.data(), field.data() + field.size(), out).ec == std::errc{};
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat out;
    out.name = std::string(line.substr(open + 1, close - open - 1));
    std::string_view rest = line.substr(close + 1);
    const auto state = next_field(rest);
    if (state.size() != 1) return std::nullopt;
    out.state = state.front();
    if (!read_number(next_field(rest), out.parent)) return std::nullopt;
    // Fields 5 to 21 lie between the parent and the start time.
    for (int field = 5; field < 22; ++field)
        if (next_field(rest).empty()) return std::nullopt;
    if (!read_number(next_field(rest), out.start_ticks)) return std::nullopt;
    return out;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
    auto text = read_regular_file("/proc/" + std::to_string(pid) + "/stat", kTextFileBound);
    if (!text) return std::nullopt;
    return parse_proc_stat(*text);
}

std::optional<time::Timestamp> started_at(const ProcStat& stat) {
    // Read once and kept for the life of the process, a failed read too.
    static const auto boot = boot_time_seconds();
    static const long hz = ::sysconf(_SC_CLK_TCK);
    if (!boot || hz <= 0) return std::nullopt;
    // Multiplied before dividing to keep the fraction: 250 ticks at 100 Hz give 2,500,000
    // microseconds, where dividing first would give 2 seconds.
    const auto since_boot = std::chrono::microseconds(static_cast<std::int64_t>(stat.start_ticks) * 1'000'000 / hz);
    return time::Timestamp(std::chrono::seconds(*boot)) + since_boot;
}

}  // namespace vo::foundation::process
