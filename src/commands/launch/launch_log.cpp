#include "commands/launch/launch_log.hpp"

#include "commands/launch/project_dir.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/io/write_all.hpp"
#include "foundation/log/log.hpp"
#include "foundation/log/redact.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kLaunchLogTarget = "vostrelle_desktop_lib::launch::log_file";
// The header's last line: what follows is Houdini's own output.
constexpr std::string_view kOutputBelow = "=== Houdini stdout/stderr below ===\n";
// How much of the log's end is read for its last line, and how much of that line is kept.
constexpr std::size_t kTailBytes = 64 * 1024;
constexpr std::size_t kLastLineBytes = 300;

// Values that say how Houdini was set up and never carry a credential.
constexpr std::array<std::string_view, 8> kShownValues = {
    "VO_DEBUG",
    "VO_PROJECT_DIR",
    "VO_PROJECT_SCOPE",
    "VO_HOUDINI_VERSION",
    "HOUDINI_PACKAGE_DIR",
    "HOUDINI_SPLASH_FILE",
    "HOUDINI_USE_HFS_OCL",
    "HOUDINI_OCL_DEVICETYPE",
};

bool shown(std::string_view name) {
    for (auto known : kShownValues)
        if (known == name) return true;
    return false;
}

std::string local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::array<char, 32> buf{};
    const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf.data(), n);
}

// The file `writer` writes, opened again for reading by the name it was just
// created under: never blocking, and only when that name still holds the
// same regular file.
foundation::UniqueFd open_reader(const std::filesystem::path& path, int writer) {
    // Only its last line is ever read, from its end: no size bound.
    auto reader =
        foundation::open_regular_file(path, std::numeric_limits<std::size_t>::max(), foundation::Links::Refuse);
    struct stat read_info {};
    struct stat write_info {};
    if (!reader || ::fstat(reader->fd.get(), &read_info) != 0 || ::fstat(writer, &write_info) != 0 ||
        read_info.st_dev != write_info.st_dev || read_info.st_ino != write_info.st_ino)
        return {};
    return std::move(reader->fd);
}

}  // namespace

std::string format_launch_summary(std::string_view project_id, std::string_view houdini_version,
                                  std::string_view executable, const std::filesystem::path& project_dir,
                                  const EnvMap& env) {
    // std::map iterates in byte order of the names.
    std::string lines;
    for (const auto& [name, value] : env) {
        if (!lines.empty()) lines += '\n';
        lines += shown(name) ? fmt::format("  {}={}", name, value)
                             : fmt::format("  {}=<redacted len={}>", name, value.size());
    }
    return fmt::format("  project: {}\n  houdini: {}\n  executable: {}\n  project_dir: {}\n  env:\n{}", project_id,
                       houdini_version, executable, foundation::utf8::from_lossy(project_dir.native()), lines);
}

std::expected<LaunchLog, AppError> rotate_and_open_project_log(const ProjectLogKind& kind,
                                                               std::string_view project_id) {
    if (auto folder = project_dir_path(project_id); !folder) return std::unexpected(folder.error());
    auto logs = foundation::paths::logs_dir();
    if (!logs) return std::unexpected(AppError(ErrorCode::FilesystemError, logs.error().message()));
    const auto dir = *logs / kind.folder;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(
            AppError(ErrorCode::FilesystemError, fmt::format("Failed to create {}: {}", kind.dir_name, ec.message())));
    }
    const auto current = dir / fmt::format("{}-{}.log", kind.folder, project_id);
    const auto previous = dir / fmt::format("{}-{}.previous.log", kind.folder, project_id);
    // What stands at the name is judged by itself: a link is moved aside
    // whether or not it leads anywhere.
    if (std::filesystem::exists(std::filesystem::symlink_status(current, ec))) {
        std::filesystem::rename(current, previous, ec);
        if (ec) {
            log::warn(kind.log_target, "Failed to rotate {} '{}' → '{}': {}", kind.name, current.string(),
                      previous.string(), ec.message());
        }
    }
    auto file = foundation::open_for_writing(current, foundation::Existing::Append);
    if (!file) {
        return std::unexpected(
            AppError(ErrorCode::FilesystemError,
                     fmt::format("Failed to create {} '{}': {}", kind.name, current.string(), file.error().message())));
    }
    return LaunchLog{current, std::move(*file)};
}

std::expected<LaunchLog, AppError> rotate_and_open_launch_log(std::string_view project_id, std::string_view summary) {
    auto opened = rotate_and_open_project_log(
        {.folder = "houdini", .name = "launch log", .dir_name = "houdini log dir", .log_target = kLaunchLogTarget},
        project_id);
    if (!opened) return std::unexpected(opened.error());
    auto& file = opened->file;
    (void)::fchmod(file.get(), 0600);
    // Read back as the session ends, when a later launch of the project may
    // have given its name to another file.
    opened->reader = open_reader(opened->path, file.get());
    const auto header = fmt::format("=== Vostrelle launch @ {} ===\n{}\n{}", local_now(), summary, kOutputBelow);
    const auto home = foundation::paths::user_home_dir();
    const auto home_text = home ? foundation::utf8::from_lossy(home->native()) : std::string();
    if (!foundation::write_all(file.get(), foundation::redact::redact_keeping_masked(header, home_text))) {
        log::warn(kLaunchLogTarget, "Failed to write launch-log header: {}", std::strerror(errno));
    }
    return std::move(*opened);
}

std::optional<std::string> last_houdini_line(const foundation::UniqueFd& file) {
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(info.st_size);
    const auto from = size > kTailBytes ? size - kTailBytes : 0;
    std::string tail(size - from, '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        const auto n = ::pread(file.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    // Only what Houdini wrote counts: never a line of the header.
    if (const auto below = tail.rfind(kOutputBelow); below != std::string::npos) {
        tail.erase(0, below + kOutputBelow.size());
    } else if (from == 0) {
        return std::nullopt;
    }
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    std::string_view text = tail;
    const auto end = text.find_last_not_of(kBlank);
    if (end == std::string_view::npos) return std::nullopt;
    text = text.substr(0, end + 1);
    const auto newline = text.find_last_of('\n');
    auto line = text.substr(newline == std::string_view::npos ? 0 : newline + 1);
    line.remove_prefix(line.find_first_not_of(kBlank));
    const auto text_line = foundation::utf8::from_lossy(line);
    const auto kept = foundation::utf8::first_bytes(text_line, kLastLineBytes);
    return kept.size() == text_line.size() ? text_line : std::string(kept) + "…";
}

void log_last_houdini_line(std::string_view session_id, std::uint32_t pid, const foundation::UniqueFd& reader) {
    if (const auto line = last_houdini_line(reader)) {
        log::info(kLaunchLogTarget, "Session {} (pid {}) ended; the last line of its launch log: {}", session_id, pid,
                  log::escape_line(*line));
    }
}

}  // namespace vo::commands::launch
