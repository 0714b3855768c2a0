/*
 * Carries out settings requests that need the database's meta table, the file system or the
 * desktop shell, and hands failures back as AppError values. The functions that store or read a
 * value here either open a connection for that one call or go through the settings store, so no
 * connection outlives a call. A path to be opened is first resolved and checked by openable_path;
 * one refused there gets a second chance as a crash log from the recovery scan, and only an
 * accepted path reaches DesktopServices.
 */
#include "commands/settings/commands.hpp"

#include "commands/settings/desktop_services.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "session/recovery.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace vo::commands::settings {

namespace log = vo::foundation::log;
constexpr std::string_view kSettingsCommandsTarget = "vostrelle_desktop_lib::commands::settings";
constexpr std::string_view kRecoveryNotice = "pending_recovery_notice";

// Only the variable's presence counts, so an empty APPIMAGE also gives true; current_executable in
// autostart.cpp asks for more, an absolute path to a regular file.
bool update_self_supported() { return std::getenv("APPIMAGE") != nullptr; }

std::expected<nlohmann::json, AppError> take_recovery_notice() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto stored = db::get_meta(*conn, kRecoveryNotice);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The first dereference opens the expected, the second the optional inside it: an empty
    // optional means the key is absent, which is a normal answer and not an error.
    if (!*stored) return nlohmann::json(nullptr);
    auto parsed = foundation::json::parse(**stored);
    if (!parsed)
        return std::unexpected(
            AppError(model::ErrorCode::InternalError,
                     fmt::format("Stored recovery notice is not valid JSON: {}", parsed.error().to_string())));
    // The delete comes after the parse, so text that fails to parse has already left through the
    // return above. When the delete fails, the caller gets that error instead of the notice.
    if (auto deleted = db::delete_meta(*conn, kRecoveryNotice); !deleted)
        return std::unexpected(std::move(deleted.error()));
    return foundation::json::to_nlohmann(*parsed);
}

std::vector<std::string> clean_search_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const auto& p : paths) {
        std::string t(foundation::text::trim_unicode(p));
        // Repeats are looked for after trimming and by exact text: {" /a ", "", "/a", "/a/"}
        // becomes {"/a", "/a/"}, since a trailing slash or another letter case makes a different
        // entry.
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.push_back(std::move(t));
    }
    return kept;
}

std::expected<std::vector<std::string>, AppError> set_houdini_search_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept = clean_search_paths(paths);
    std::string text;
    try {
        // dump() throws on text that is not valid UTF-8. Encoding before the connection is opened
        // means such a list leaves the stored one untouched. An empty list is stored as "[]"; the
        // key is not removed.
        text = nlohmann::json(kept).dump();
    } catch (const std::exception& e) {
        return std::unexpected(
            AppError(model::ErrorCode::InternalError, fmt::format("Could not encode search paths: {}", e.what())));
    }
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto stored = db::set_meta(*conn, kHoudiniSearchPaths, text); !stored)
        return std::unexpected(std::move(stored.error()));
    log::info(kSettingsCommandsTarget, "Houdini search paths set to {} entr(ies)", kept.size());
    return kept;
}

std::expected<void, AppError> store_remote_api_enabled(bool enabled) {
    // A failed write returns before the log line, so the log names only values that were stored.
    if (auto done = set_bool_setting(kRemoteApiEnabled, enabled); !done) return done;
    log::info(kSettingsCommandsTarget, "Remote control API enabled set to {}", enabled);
    return {};
}

namespace {

namespace fs = std::filesystem;

AppError filesystem_error(std::string message) {
    return AppError(model::ErrorCode::FilesystemError, std::move(message));
}

// Paths shown to the user and handed to the opener: UTF-8, with bytes that
// are not replaced.
std::string path_text(const fs::path& p) { return foundation::utf8::from_lossy(p.native()); }

// File types that open in a viewer or editor. Anything else (a script, a
// program, a desktop entry) could run code when handed to the default
// application, so only folders and these are opened.
bool is_document(const fs::path& p) {
    static constexpr std::array<std::string_view, 16> kExtensions{".log",   ".txt",  ".json", ".toml", ".md",  ".zip",
                                                                  ".png",   ".jpg",  ".jpeg", ".webp", ".hip", ".hipnc",
                                                                  ".hiplc", ".bgeo", ".csv",  ".gz"};
    // Only the last suffix counts: "cache.bgeo.gz" is judged as ".gz" and "notes.log.sh" as ".sh".
    // A name without a suffix, or a dot file such as ".log", gives an empty string and is no
    // document.
    std::string ext = p.extension().string();
    // Lower-casing lets "Shot.HIP" match ".hip". The unsigned char parameter matters because
    // std::tolower is undefined for the negative values a plain char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

}  // namespace

std::expected<void, AppError> open_logs_dir(DesktopServices& desktop) {
    auto dir = foundation::paths::logs_dir();
    if (!dir) return std::unexpected(filesystem_error(dir.error().message()));
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) {
        // create_directories sets ec anew, so whatever is_directory left there for a missing
        // folder is not taken for a failure.
        fs::create_directories(*dir, ec);
        if (ec) return std::unexpected(filesystem_error(fmt::format("Failed to create log dir: {}", ec.message())));
    }
    const std::string text = path_text(*dir);
    if (auto opened = desktop.open_path(text); !opened)
        return std::unexpected(filesystem_error(fmt::format("Failed to open log dir '{}': {}", text, opened.error())));
    log::info(kSettingsCommandsTarget, "Opened logs directory: {}", text);
    return {};
}

std::expected<fs::path, AppError> openable_path(const std::string& path, const fs::path& root) {
    std::error_code ec;
    // canonical follows symbolic links and removes "..", so a link is judged by where it leads. It
    // also needs the path to exist: a missing file fails here, before any comparison.
    fs::path target = fs::canonical(path, ec);
    if (ec)
        return std::unexpected(filesystem_error(fmt::format("Could not resolve path '{}': {}", path, ec.message())));
    fs::path base = fs::canonical(root, ec);
    if (ec) return std::unexpected(filesystem_error(fmt::format("Could not resolve sandbox root: {}", ec.message())));
    // Reaching the end of base means that all its components begin target. With root /data/vo,
    // /data/vo/logs passes, as does the root itself, while /data/vo2/a.log stops at "vo2" and is
    // refused although its text starts alike.
    auto [root_end, target_at] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    if (root_end != base.end())
        return std::unexpected(
            AppError(model::ErrorCode::ValidationError,
                     fmt::format("Refusing to open path outside Vostrelle sandbox: {}", path_text(target))));
    // The suffix is read from the resolved target, so a link called a.log that leads to run.sh is
    // refused. If is_directory fails it returns false, and the suffix alone decides.
    if (!fs::is_directory(target, ec) && !is_document(target))
        return std::unexpected(AppError(
            model::ErrorCode::ValidationError,
            fmt::format("Refusing to open a file that is neither a folder nor a document: {}", path_text(target))));
    return target;
}

// Houdini writes its crash logs into its own temporary folders, outside the
// application's home: one the recovery scan lists as a crash log, by its exact
// path, may be opened too (to be read; the scenes are only ever copied).
namespace {
std::optional<fs::path> listed_crash_log(const std::string& path) {
    // Both the kind and the text of the path must match; a listed scene of another kind does not
    // count, nor does another spelling of the same path.
    for (const auto& candidate : session::recovery::scan()) {
        if (candidate.kind == "crash" && candidate.path == path) return fs::path(path);
    }
    return std::nullopt;
}
}  // namespace

std::expected<void, AppError> open_path(DesktopServices& desktop, const std::string& path) {
    auto home = foundation::paths::vostrelle_dir();
    if (!home) return std::unexpected(filesystem_error(home.error().message()));
    auto target = openable_path(path, *home);
    if (!target) {
        // Assigning the path turns the failed result into a successful one. If the scan does not
        // list the path, target keeps the error from openable_path, and that is what the caller
        // sees. The scan runs only after a refusal.
        if (auto log_file = listed_crash_log(path)) target = std::move(*log_file);
    }
    if (!target) return std::unexpected(std::move(target.error()));
    const std::string text = path_text(*target);
    if (auto opened = desktop.open_path(text); !opened)
        return std::unexpected(filesystem_error(fmt::format("Failed to open path '{}': {}", text, opened.error())));
    log::info(kSettingsCommandsTarget, "Opened path: {}", text);
    return {};
}

}  // namespace vo::commands::settings
