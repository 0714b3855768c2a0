/*
 * Reads and writes desktop settings kept as text in the database's meta table, plus the autostart
 * switch, which goes to the autostart functions and not to the database. Each database function
 * opens its own connection for the call, so they share nothing but the stored rows. The boolean
 * reader and the path list fall back to a default when the store fails, while the token functions
 * and the setters hand the error to the caller.
 */
#include "commands/settings/store.hpp"

#include "commands/settings/autostart.hpp"
#include "db/db.hpp"
#include "db/errors.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"


namespace vo::commands::settings {

namespace log = vo::foundation::log;
constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::settings";

namespace {

// A version 4 UUID is 36 characters with four hyphens, so 32 hexadecimal digits remain.
std::string hex_digits(std::string uuid) {
    std::erase(uuid, '-');
    return uuid;
}

}  // namespace

// Two UUIDs give 64 digits; a version 4 UUID fixes 6 of its 128 bits, which leaves 244 random bits
// in the token.
std::string new_remote_api_token() {
    return hex_digits(foundation::uuid::new_v4()) + hex_digits(foundation::uuid::new_v4());
}

bool read_bool_setting(std::string_view key, bool default_value) {
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kTarget, "Could not open DB to read setting '{}': {}", key, conn.error().message);
        return default_value;
    }
    auto value = db::get_meta(*conn, key);
    if (!value) {
        log::warn(kTarget, "Could not read setting '{}', using default {}: {}", key, default_value,
                  value.error().message);
        return default_value;
    }
    // A key with no row takes the caller's default. A stored value counts as true only when it is
    // exactly "true", so "1", "TRUE" and an empty string read as false, even with a default of
    // true.
    if (!*value) return default_value;
    return **value == "true";
}

std::expected<std::string, AppError> remote_api_token() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto stored = db::get_meta(*conn, kRemoteApiToken);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // An empty stored value is treated like a missing one, so a new token is made for it.
    if (*stored && !(*stored)->empty()) return std::move(**stored);

    // Two first uses may race: the store only fills an absent or empty value,
    // and everyone returns what ended up stored, so all callers agree.
    const std::string fresh = new_remote_api_token();
    auto inserted = conn->execute(
        "INSERT INTO meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE meta.value = ''",
        kRemoteApiToken, fresh);
    if (!inserted)
        return std::unexpected(
            db::sql_error(fmt::format("Failed to set meta key '{}'", kRemoteApiToken), inserted.error()));
    auto now = db::get_meta(*conn, kRemoteApiToken);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!*now || (*now)->empty())
        return std::unexpected(db::database_error(
            fmt::format("Failed to set meta key '{}': the value did not persist", kRemoteApiToken)));
    // Equal only for the caller whose insert won, so a race logs one generation.
    if (**now == fresh) log::info(kTarget, "Generated initial remote API token");
    return std::move(**now);
}

std::expected<std::string, AppError> regenerate_remote_api_token() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    std::string fresh = new_remote_api_token();
    // Overwrites unconditionally, unlike remote_api_token, so the earlier token is gone from the
    // store once this succeeds.
    if (auto stored = db::set_meta(*conn, kRemoteApiToken, fresh); !stored)
        return std::unexpected(std::move(stored.error()));
    return fresh;
}

std::vector<std::string> houdini_search_paths() {
    auto conn = db::open_connection();
    if (!conn) return {};
    auto stored = db::get_meta(*conn, kHoudiniSearchPaths);
    // A failed open or read gives an empty list without a log entry, the same as an unset key;
    // only text that does not parse is logged.
    if (!stored || !*stored) return {};
    auto paths = foundation::json::read_text<std::vector<std::string>>(**stored);
    if (!paths) {
        log::warn(kTarget, "Ignoring malformed {}: {}", kHoudiniSearchPaths, paths.error().to_string());
        return {};
    }
    return std::move(*paths);
}

std::expected<bool, AppError> get_autostart() {
    auto enabled = autostart::is_enabled();
    if (!enabled)
        return std::unexpected(AppError(foundation::ErrorCode::InternalError,
                                        fmt::format("Failed to check autostart status: {}", enabled.error())));
    return *enabled;
}

std::expected<void, AppError> set_autostart(bool enabled) {
    auto done = enabled ? autostart::enable() : autostart::disable();
    if (!done)
        return std::unexpected(AppError(
            foundation::ErrorCode::InternalError,
            fmt::format("Failed to {} autostart: {}", enabled ? "enable" : "disable", done.error())));
    return {};
}

std::expected<void, AppError> set_bool_setting(std::string_view key, bool enabled) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // These two spellings are what read_bool_setting compares against; changing "true" here alone
    // would make enabled settings read as false.
    return db::set_meta(*conn, key, enabled ? "true" : "false");
}

std::expected<void, AppError> set_remote_session_compat(bool enabled) {
    if (auto done = set_bool_setting(kRemoteSessionCompat, enabled); !done) return done;
    log::info(kTarget, "Remote session compatibility set to {}", enabled);
    return {};
}

std::expected<void, AppError> set_claude_plugins_discovery(bool enabled) {
    if (auto done = set_bool_setting(kClaudePluginsDiscovery, enabled); !done) return done;
    log::info(kTarget, "Claude Code plugin discovery set to {}", enabled);
    return {};
}

}  // namespace vo::commands::settings
