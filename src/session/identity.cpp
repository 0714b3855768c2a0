#include "session/identity.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/text/utf8.hpp"

#include <unistd.h>

#include <charconv>
#include <string_view>

namespace vo::session::identity {

namespace {

std::optional<std::int64_t> boot_time_seconds() {
    auto stat = foundation::read_whole_file("/proc/stat");
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    std::int64_t v = 0;
    const char* b = stat->data() + at + 7;
    auto [p, ec] = std::from_chars(b, stat->data() + stat->size(), v);
    if (ec != std::errc{}) return std::nullopt;
    return v;
}

// The fields of /proc/<pid>/stat after the name (field 2), which may hold
// spaces and parentheses, so they start after the last ')'.
std::optional<std::string_view> after_name(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    return stat.substr(close + 1);
}

// Field 3 is the state: a zombie (killed, not yet reaped) or a dead process
// has ended, whatever its entry still says.
bool has_ended(std::string_view stat) {
    auto rest = after_name(stat);
    if (!rest) return false;
    rest->remove_prefix(std::min(rest->find_first_not_of(' '), rest->size()));
    return !rest->empty() && (rest->front() == 'Z' || rest->front() == 'X' || rest->front() == 'x');
}

// Field 22 is the start in clock ticks after boot.
std::optional<foundation::time::Timestamp> start_time(std::string_view stat) {
    auto after = after_name(stat);
    if (!after) return std::nullopt;
    std::string_view rest = *after;
    // After ')' come fields 3, 4, …; field 22 is the 20th of them.
    for (int field = 3; field < 22; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
    }
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    std::uint64_t ticks = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
    if (ec != std::errc{}) return std::nullopt;
    static const auto boot = boot_time_seconds();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!boot || hz <= 0) return std::nullopt;
    const auto since_boot = std::chrono::microseconds(static_cast<std::int64_t>(ticks) * 1'000'000 / hz);
    return foundation::time::Timestamp(std::chrono::seconds(*boot)) + since_boot;
}

}  // namespace

Snapshot probe(const std::vector<std::uint32_t>& pids) {
    Snapshot out;
    for (const auto pid : pids) {
        const std::string dir = "/proc/" + std::to_string(pid);
        auto comm = foundation::read_whole_file(dir + "/comm");
        if (!comm) continue;
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        ProcInfo info;
        info.name = foundation::utf8::from_lossy(*comm);
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
        if (!ec) info.exe = foundation::utf8::from_lossy(exe.native());
        auto stat = foundation::read_whole_file(dir + "/stat");
        if (stat && has_ended(*stat)) continue;
        if (stat) info.started_at = start_time(*stat);
        out.insert_or_assign(pid, std::move(info));
    }
    return out;
}

}  // namespace vo::session::identity
