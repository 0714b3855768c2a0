/*
 * Reads the ends of log files and packs them into a zip report. tail_file does the bounded reading
 * for both the viewer and the report, and newest_log picks which file of a folder to read.
 * create_error_report drives the rest: collect_report_entries gathers and redacts the texts, a
 * free name is chosen, and write_zip stores them. The mutex is the only shared state and covers
 * naming and writing, not collecting. Pruning old reports is a separate call that
 * create_error_report does not make.
 */
#include "commands/diagnostics/logs.hpp"

#include "foundation/build_info.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/log/redact.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/pack/zip_writer.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

namespace vo::commands::logs {

namespace fs = std::filesystem;
namespace log = foundation::log;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::logs";

AppError fs_error(std::string message) { return AppError(model::ErrorCode::FilesystemError, std::move(message)); }

std::string errno_text(int err) { return std::generic_category().message(err); }

std::expected<fs::path, AppError> logs_folder() {
    auto dir = foundation::paths::logs_dir();
    if (!dir) return std::unexpected(fs_error(dir.error().message()));
    return *dir;
}

// Modification time as (seconds, nanoseconds), for ordering.
struct MTime {
    // The defaulted comparison goes through the fields in the order of declaration, so seconds
    // must stay first: {10, 900} is older than {11, 5}.
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    auto operator<=>(const MTime&) const = default;
};

// stat follows links, so a link counts with its target's time. A file that vanished since the
// listing, or a dangling link, gives nullopt and callers skip it.
std::optional<MTime> mtime_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return MTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct timespec wall_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// localtime_r fills the caller's own struct, where localtime would share one static buffer between
// threads.
std::tm local_tm(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// "2026-03-01T10:00:00.123+01:00": local time, the offset as hours and
// minutes, as many fraction digits as the clock gives in groups of three.
std::string local_rfc3339(const struct timespec& ts) {
    const std::tm tm = local_tm(ts.tv_sec);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The shortest group of three that loses nothing is used: 123'000'000 ns gives ".123",
    // 123'456'000 gives ".123456", and zero gives no fraction at all.
    const long ns = ts.tv_nsec;
    if (ns != 0) {
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
        else out += fmt::format(".{:09}", ns);
    }
    // The sign is taken off before dividing, or the minutes would come out negative as well. An
    // offset of -12600 s gives 12600 / 3600 = 3 and 1800 / 60 = 30, printed as "-03:30".
    const long offset = tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    return out;
}

// Adds the tail of the newest log of `folder` under `entry_name`, even when
// that tail is empty: an empty newest log is itself worth seeing.
std::expected<void, AppError> add_newest(ReportEntries& entries, const fs::path& folder, std::string_view entry_name,
                                         std::string_view home) {
    auto newest = newest_log(folder, kReportTailBytes);
    if (!newest) return std::unexpected(std::move(newest.error()));
    // No log in the folder means no entry and still success.
    if (*newest) entries.emplace_back(entry_name, foundation::redact::redact_keeping_masked((*newest)->tail, home));
    return {};
}

// Reports made within one second share their time stamp; the mutex and the
// numbered fallback keep two of them from writing one file.
std::mutex& report_mutex() {
    static std::mutex m;
    return m;
}

fs::path unused_report_path(const fs::path& dir, std::string_view stamp) {
    fs::path candidate = dir / fmt::format("vostrelle-report-{}.zip", stamp);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as a taken name.
    // Counting starts at 2: a stamp used twice already leads to "-2" being skipped and "-3"
    // returned.
    for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n) {
        candidate = dir / fmt::format("vostrelle-report-{}-{}.zip", stamp, n);
    }
    return candidate;
}

}  // namespace

std::expected<std::string, AppError> tail_file(const fs::path& path, std::uint64_t limit) {
    // Only its tail is read, so any size will do; a FIFO at a log's name is
    // refused, not waited on.
    auto opened = foundation::open_regular_file(path, std::numeric_limits<std::size_t>::max());
    if (!opened) {
        if (opened.error() == std::errc::no_such_file_or_directory) return std::string();
        // A folder opens but cannot be read, as before.
        const char* step = opened.error() == std::errc::is_a_directory ? "read" : "open";
        return std::unexpected(
            fs_error(fmt::format("Failed to {} {}: {}", step, path.string(), opened.error().message())));
    }
    // Only a reference into `opened`, which therefore has to live until reading is done.
    const foundation::UniqueFd& fd = opened->fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(fs_error(fmt::format("Failed to stat {}: {}", path.string(), errno_text(errno))));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The comparison comes first because the subtraction is unsigned and would wrap for a file
    // shorter than the limit; such a file is read from its start. With 600,000 bytes and a limit
    // of 524,288 the read begins at 75,712.
    if (size > limit && ::lseek(fd.get(), static_cast<off_t>(size - limit), SEEK_SET) < 0)
        return std::unexpected(fs_error(fmt::format("Failed to seek {}: {}", path.string(), errno_text(errno))));
    // Bytes appended since the stat are read too, up to the end.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal may interrupt the read before it delivers anything; that is no failure, so
            // it is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(fs_error(fmt::format("Failed to read {}: {}", path.string(), errno_text(errno))));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // Converted once at the end, not per buffer, so a character split between two reads stays
    // whole. Only one cut by the starting offset turns into replacement characters.
    return foundation::utf8::from_lossy(bytes);
}

std::expected<std::optional<NewestLog>, AppError> newest_log(const fs::path& folder, std::uint64_t limit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(fs_error(fmt::format("Failed to read {}: {}", folder.string(), ec.message())));
    }
    std::optional<std::pair<MTime, fs::path>> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway ends the scan, and the best file found so far is still used.
        if (ec) break;
        const fs::path& path = it->path();
        // Only the last suffix counts, so a rotated "x.log.1" has the extension ".1" and is passed
        // over.
        if (path.extension() != ".log") continue;
        auto mtime = mtime_of(path);
        if (!mtime) continue;
        // On equal times the entry listed later wins.
        if (!best || *mtime >= best->first) best.emplace(*mtime, path);
    }
    if (!best) return std::nullopt;
    // If the chosen file is deleted before this read, tail_file gives "" and the result is a
    // NewestLog with an empty tail.
    auto tail = tail_file(best->second, limit);
    if (!tail) return std::unexpected(std::move(tail.error()));
    return NewestLog{best->second, std::move(*tail)};
}

std::string system_info() {
    return fmt::format("Vostrelle Desktop error report\napp version: {}\nos: {}\narch: {}\ngenerated: {}\n",
                       foundation::build_info::version(), "linux", "x86_64", local_rfc3339(wall_now()));
}

std::expected<ReportEntries, AppError> collect_report_entries(const fs::path& logs_dir, std::string_view home) {
    ReportEntries entries;
    entries.emplace_back("system-info.txt", system_info());
    auto app_log = tail_file(logs_dir / "vostrelle.log", kReportTailBytes);
    if (!app_log) return std::unexpected(std::move(app_log.error()));
    // An empty or missing application log gets no entry, unlike the two newest logs below, which
    // are added even when empty. A read error in any of the three abandons the whole report.
    if (!app_log->empty()) entries.emplace_back("app.log", foundation::redact::redact_with_home(*app_log, home));
    if (auto r = add_newest(entries, logs_dir / "build", "build-latest.log", home); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = add_newest(entries, logs_dir / "houdini", "houdini-latest.log", home); !r)
        return std::unexpected(std::move(r.error()));
    return entries;
}

std::expected<void, AppError> write_zip(const fs::path& path, const ReportEntries& entries) {
    auto zip = ::quarn::core::ZipWriter::create(path);
    if (!zip)
        return std::unexpected(fs_error(fmt::format("Failed to create {}: {}", path.string(), zip.error().message())));
    // One stamp is set before the first entry, so the entries share the same date.
    zip->set_stamp(local_tm(wall_now().tv_sec));
    for (const auto& [name, text] : entries) {
        if (auto r = zip->start_entry(name, 0644); !r)
            return std::unexpected(fs_error(fmt::format("zip start_file {}: {}", name, r.error())));
        if (auto r = zip->write_entry(text); !r)
            return std::unexpected(fs_error(fmt::format("zip write {}: {}", name, r.error().message())));
    }
    // A zip keeps its directory of entries at the end, so the archive cannot be opened normally
    // until finish has succeeded.
    if (auto r = zip->finish(); !r) return std::unexpected(fs_error(fmt::format("zip finish: {}", r.error())));
    return {};
}

std::expected<std::string, AppError> create_error_report() {
    auto logs_dir = logs_folder();
    if (!logs_dir) return std::unexpected(std::move(logs_dir.error()));
    std::string home;
    // An unresolved home folder does not stop the report; `home` then stays empty.
    if (auto dir = foundation::paths::user_home_dir()) home = foundation::utf8::from_lossy(dir->string());
    // Collected before the folder is made and the lock taken, so a failed read leaves no trace and
    // slow reading does not hold up another report.
    auto entries = collect_report_entries(*logs_dir, home);
    if (!entries) return std::unexpected(std::move(entries.error()));

    const fs::path reports = *logs_dir / "error-reports";
    std::error_code ec;
    fs::create_directories(reports, ec);
    if (ec) return std::unexpected(fs_error(fmt::format("Failed to create error-report dir: {}", ec.message())));

    const std::tm tm = local_tm(wall_now().tv_sec);
    const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Held until the function returns. If it were released after the name is chosen, a second call
    // within the same second could find that name still unused and write to the same file.
    std::lock_guard lock(report_mutex());
    const fs::path path = unused_report_path(reports, stamp);
    if (auto written = write_zip(path, *entries); !written) return std::unexpected(std::move(written.error()));
    const std::string text = foundation::utf8::from_lossy(path.string());
    log::info(kTarget, "Wrote error report: {}", text);
    return text;
}

void prune_error_reports(const fs::path& logs_dir) {
    const fs::path reports = logs_dir / "error-reports";
    std::error_code ec;
    fs::directory_iterator it(reports, ec);
    // Usually no report was ever written, so there is nothing to prune.
    if (ec) return;
    std::vector<std::pair<MTime, fs::path>> zips;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() != ".zip") continue;
        if (auto mtime = mtime_of(it->path())) zips.emplace_back(*mtime, it->path());
    }
    if (zips.size() <= kReportsKept) return;
    // Newest first, so the surplus lies at the end. With seven zips, indexes 5 and 6 are deleted.
    std::stable_sort(zips.begin(), zips.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = kReportsKept; i < zips.size(); ++i) {
        // remove also returns false, with no error set, when the file is already gone; only a real
        // error is logged.
        if (!fs::remove(zips[i].second, ec) && ec)
            log::warn(kTarget, "Failed to prune old error report {}: {}", zips[i].second.string(), ec.message());
    }
}

std::expected<void, AppError> logs_open(table::AppHandle* app) {
    if (app == nullptr) return std::unexpected(AppError(model::ErrorCode::InternalError, "Logs window not found"));
    app->show_window(kLogsLabel);
    return {};
}

void logs_close(table::AppHandle* app) {
    if (app != nullptr) app->hide_window(kLogsLabel);
}

// Without a value the last 262,144 bytes are returned, and a missing log reads as "". The text is
// not redacted here, unlike in the report.
std::expected<std::string, AppError> read_app_log(std::optional<std::uint32_t> max_bytes) {
    auto logs_dir = logs_folder();
    if (!logs_dir) return std::unexpected(std::move(logs_dir.error()));
    return tail_file(*logs_dir / "vostrelle.log", max_bytes.value_or(kDefaultTailBytes));
}

}  // namespace vo::commands::logs
