/*
 * Installs a Houdini build on macOS from a .dmg: it mounts the image, finds the Houdini package
 * inside, runs the system installer through an administrator prompt and unmounts the image again.
 * install_build_macos owns the mount and passes the mount point to do_dmg_install, whose result it
 * keeps until the image is detached. When the installer fails, the matching lines of the system
 * install log written since its start are added to the error. Two process-wide settings live here
 * as well, the log's path behind a mutex and the prompt time limit in an atomic. The Linux install
 * reads that limit, while the macOS installer runs without one.
 */
#include "commands/sidefx/install_macos.hpp"

#include "commands/houdini/uninstall.hpp"
#include "commands/sidefx/text_lines.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace process = foundation::process;
using foundation::text::trim_ascii;
using text::lines_of;

namespace {

constexpr std::string_view kInstallMacosTarget = "vostrelle_desktop_lib::commands::sidefx::install_macos";

// Guards log_path(), since a path cannot be read while another thread assigns it. The time limit
// is a single integer, so an atomic is enough for it.
std::mutex& log_path_mutex() {
    static std::mutex m;
    return m;
}
std::atomic<std::int64_t>& prompt_limit_ms() {
    // 60 * 60 * 1000 is 3,600,000 milliseconds, one hour.
    static std::atomic<std::int64_t> ms{60 * 60 * 1000};
    return ms;
}

// Hands out a reference to the shared path, so callers must hold log_path_mutex while they use it.
fs::path& log_path() {
    static fs::path p = "/var/log/install.log";
    return p;
}

// The lines of a text: split at LF, one CR before it dropped.

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    // Gives 19 characters, from the year down to the second, which fit the buffer with room for
    // the end mark. tail_system_install_log compares this text with the start of log lines, so
    // layout and local time have to match the log's.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The name goes into the administrator command without quotes, so only letters, digits, dot,
// underscore and hyphen pass. A space or a semicolon would split the command there.
bool is_plain_user_name(std::string_view user) {
    if (user.empty()) return false;
    return std::all_of(user.begin(), user.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is unset and one that is not valid UTF-8 look the same to the caller; one
    // set to nothing gives an empty string.
    if (v == nullptr || !foundation::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// Returns nothing on purpose of its use: a failed detach is only logged, and the install's own
// result stands.
void unmount(const InstallProgress& progress, const std::string& mount_point) {
    log::info(kInstallMacosTarget, "Unmounting DMG at {}", mount_point);
    progress("installing", "Unmounting disk image...");
    auto detach = process::run({.program = "hdiutil", .args = {"detach", mount_point}});
    // Failing to start hdiutil and a non-zero exit both lead to the forced attempt, for instance
    // when a process still holds a file on the volume.
    if (detach && detach->status.success()) return;
    log::warn(kInstallMacosTarget, "hdiutil detach failed for '{}', trying -force", mount_point);
    auto forced = process::run({.program = "hdiutil", .args = {"detach", mount_point, "-force"}});
    if (!forced)
        log::warn(kInstallMacosTarget, "hdiutil detach -force for '{}' failed to spawn: {}", mount_point,
                  forced.error().message());
    else if (!forced->status.success())
        log::warn(kInstallMacosTarget, "hdiutil detach -force for '{}' returned non-zero: {}", mount_point,
                  foundation::utf8::from_lossy(forced->err));
}

}  // namespace

std::chrono::milliseconds install_prompt_limit() { return std::chrono::milliseconds(prompt_limit_ms().load()); }
void set_install_prompt_limit(std::chrono::milliseconds limit) { prompt_limit_ms().store(limit.count()); }

fs::path install_log_path() {
    std::lock_guard lock(log_path_mutex());
    return log_path();
}

void set_install_log_path(fs::path path) {
    std::lock_guard lock(log_path_mutex());
    log_path() = std::move(path);
}

std::optional<std::string> parse_hdiutil_mount_point(std::string_view plist) {
    // Set by the mount-point key and cleared by the next line whatever that holds, so only a value
    // directly below the key is taken.
    bool armed = false;
    for (std::string_view raw : lines_of(plist)) {
        const std::string_view line = trim_ascii(raw);
        if (armed) {
            armed = false;
            constexpr std::string_view kOpen = "<string>", kClose = "</string>";
            // The two tags are 8 and 9 characters, so a line needs at least 18 to hold a value.
            // "<string>/Volumes/Houdini</string>" has 33, and cutting off 17 leaves the 16 of
            // "/Volumes/Houdini".
            if (line.size() >= kOpen.size() + kClose.size() + 1 && line.starts_with(kOpen) && line.ends_with(kClose)) {
                const auto inner = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
                if (!inner.empty()) return std::string(inner);
            }
            continue;
        }
        if (line == "<key>mount-point</key>") armed = true;
    }
    // An image can list several entries, and those without a mount point lack the key. The first
    // usable value is returned, and nothing when there is none.
    return std::nullopt;
}

std::optional<fs::path> find_pkg_in_dir(const fs::path& dir) {
    std::error_code ec;
    // Looks only at the top level of the folder. Directory order is not defined, so with several
    // matching packages the choice among them is not fixed.
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path& p = it->path();
        if (p.extension() != ".pkg") continue;
        const std::string name = p.filename().string();
        if (!foundation::utf8::is_valid(name)) continue;
        std::string lower = name;
        // The lambda takes an unsigned char because tolower is undefined for negative values,
        // which the bytes of non-ASCII names can have where char is signed.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The name is lower-cased only for this test; the returned path keeps its original
        // spelling, which the installer needs.
        if (lower.find("oudini") != std::string::npos) return p;
    }
    return std::nullopt;
}

std::string tail_system_install_log(std::string_view start_time, std::size_t max_lines) {
    const fs::path path = install_log_path();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) {
        log::warn(kInstallMacosTarget, "Could not read {}: {}", path.string(),
                  std::error_code(errno, std::generic_category()).message());
        // An unreadable log gives an empty text instead of an error, and the caller then falls
        // back on the installer's output.
        return {};
    }
    const std::string text = foundation::utf8::from_lossy(content.str());
    // The views point into text, which therefore has to live until the result has been joined.
    std::deque<std::string_view> kept;
    for (std::string_view line : lines_of(text)) {
        // Timestamps in this layout sort as text in order of time: on the same day "09:30:00"
        // comes before "10:15:00". Lines too short to hold a timestamp are dropped, and an equal
        // second is kept so that the first entries of the run are not lost.
        if (line.size() < 19 || line.substr(0, 19) < start_time.substr(0, std::min<std::size_t>(19, start_time.size())))
            continue;
        if (line.find("installer[") == std::string_view::npos &&
            line.find("PKInstallError") == std::string_view::npos && line.find("Failed") == std::string_view::npos &&
            line.find("Houdini") == std::string_view::npos)
            continue;
        kept.push_back(line);
        // Drops the oldest line once the limit is passed, so the newest ones remain: with a limit
        // of 30, the 31st match pushes out the first.
        if (kept.size() > max_lines) kept.pop_front();
    }
    std::string out;
    for (std::string_view line : kept) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::expected<void, AppError> do_dmg_install(const InstallProgress& progress, const std::string& mount_point) {
    auto pkg = find_pkg_in_dir(mount_point);
    if (!pkg) {
        const std::string message = "No Houdini .pkg installer found in mounted volume: " + mount_point;
        log::error(kInstallMacosTarget, "{}", message);
        return std::unexpected(AppError::houdini(message));
    }
    const std::string pkg_text = foundation::utf8::from_lossy(pkg->native());
    log::info(kInstallMacosTarget, "Found Houdini pkg: {}", pkg_text);
    progress("installing", "Installing " + foundation::utf8::from_lossy(pkg->filename().native()) + "...");
    const std::string escaped_pkg = houdini::uninstall::shell_quote(pkg_text);

    // The user and home folder are read and checked before the prompt opens, so a bad environment
    // stops the install before anything has changed.
    const auto user = env_text("USER");
    if (!user)
        return std::unexpected(
            AppError::houdini("$USER not set — cannot fix Houdini preferences ownership after install"));
    const auto home = env_text("HOME");
    if (!home)
        return std::unexpected(
            AppError::houdini("$HOME not set — cannot fix Houdini preferences ownership after install"));
    if (!is_plain_user_name(*user))
        return std::unexpected(
            AppError::houdini("$USER contains unexpected characters — refusing to run privileged installer"));
    // The command becomes an AppleScript string, which is delimited by double quotes, so paths
    // that contain one are refused.
    if (home->find('"') != std::string::npos || escaped_pkg.find('"') != std::string::npos)
        return std::unexpected(
            AppError::houdini("Install path or $HOME contains a double quote — refusing to run privileged installer"));

    const std::string prefs = houdini::uninstall::shell_quote(*home + "/Library/Preferences/houdini");
    // The chown gives the preferences folder back to the user, since the command runs as
    // administrator. It runs only after the installer succeeded, and the status is that of the
    // last command run, so a failing chown is reported as a failed install too.
    const std::string shell_text =
        "installer -pkg '" + escaped_pkg + "' -target / && chown -R " + *user + " '" + prefs + "'";
    // Taken right before the installer starts, so entries of earlier installs stay out of the
    // excerpt.
    const std::string start_time = local_time_now();
    log::info(kInstallMacosTarget, "Running macOS installer (admin prompt): pkg={}", pkg_text);
    // The same escaping as every other administrator prompt: a backslash in a
    // path must not change the AppleScript string. No time limit: the install
    // waits as long as the password dialog and the installer take.
    auto result = process::run({.program = "osascript", .args = {"-e", houdini::uninstall::admin_script(shell_text)}});
    if (!result) {
        log::error(kInstallMacosTarget, "Failed to spawn osascript for installer: {}", result.error().message());
        return std::unexpected(AppError::houdini("Failed to run installer: " + result.error().message()));
    }
    if (result->status.success()) {
        log::info(kInstallMacosTarget, "macOS installer succeeded");
        return {};
    }
    const std::string err = foundation::utf8::from_lossy(result->err);
    const std::string out = foundation::utf8::from_lossy(result->out);
    // AppleScript reports a dismissed dialog as error -128. Testing the number as well as the
    // words covers systems where the message is in another language. A cancel sends no "error"
    // progress.
    if (err.find("User canceled") != std::string::npos || err.find("(-128)") != std::string::npos) {
        log::info(kInstallMacosTarget, "User cancelled the installer password dialog");
        return std::unexpected(AppError::houdini("Installation cancelled by user"));
    }
    const std::string code = result->status.code_text();
    const std::string excerpt = tail_system_install_log(start_time, 30);
    log::error(
        kInstallMacosTarget,
        "macOS installer failed (exit={}).\nosascript stderr:\n{}\nosascript stdout:\n{}\n/var/log/install.log excerpt:\n{}",
        code, err, out, excerpt.empty() ? "(empty or unreadable)" : excerpt);
    std::string message = "Houdini installer exited with code " + code + ".";
    const std::string output = err + out;
    // The log excerpt is preferred; the command's output is shown only when the log gave nothing.
    // The application's own log has both.
    if (!excerpt.empty()) {
        message += "\n\nDetails from /var/log/install.log:\n" + excerpt;
    } else if (!trim_ascii(output).empty()) {
        message += "\n\nInstaller output:\n" + std::string(trim_ascii(output));
    }
    progress("error", message);
    return std::unexpected(AppError::houdini(message));
}

std::expected<void, AppError> install_build_macos(const InstallProgress& progress, const std::string& installer_path) {
    const fs::path path(installer_path);
    std::string extension = path.extension().string();
    // extension() includes the dot, so ".dmg" becomes "dmg". The comparison below is
    // case-sensitive.
    if (!extension.empty()) extension.erase(0, 1);
    // Bytes that are not valid UTF-8 must not get into the error message; the emptied extension is
    // then refused like a missing one.
    if (!foundation::utf8::is_valid(extension)) extension.clear();
    if (extension != "dmg")
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Expected a .dmg file, got: ." + extension));

    log::info(kInstallMacosTarget, "Mounting Houdini DMG: {}", installer_path);
    progress("installing", "Mounting disk image...");
    // The -plist output is what parse_hdiutil_mount_point reads, and -nobrowse keeps the volume
    // out of the Finder. The path is passed as an argument of its own, with no shell in between,
    // so it needs no quoting.
    auto attach =
        process::run({.program = "hdiutil", .args = {"attach", installer_path, "-nobrowse", "-readonly", "-plist"}});
    if (!attach) {
        log::error(kInstallMacosTarget, "Failed to spawn hdiutil attach: {}", attach.error().message());
        return std::unexpected(AppError::houdini("Failed to run hdiutil attach: " + attach.error().message()));
    }
    if (!attach->status.success()) {
        const std::string err = foundation::utf8::from_lossy(attach->err);
        log::error(kInstallMacosTarget, "hdiutil attach failed: {}", err);
        return std::unexpected(AppError::houdini("Failed to mount DMG: " + err));
    }
    auto mount_point = parse_hdiutil_mount_point(foundation::utf8::from_lossy(attach->out));
    if (!mount_point)
        return std::unexpected(AppError::houdini("Could not determine DMG mount point from hdiutil output"));
    log::info(kInstallMacosTarget, "DMG mounted at {}", *mount_point);

    // The result is held back so that the image is unmounted after a failed or cancelled install
    // as well as after a successful one.
    auto result = do_dmg_install(progress, *mount_point);
    unmount(progress, *mount_point);
    return result;
}

}  // namespace vo::commands::sidefx
