/*
 * Reads and writes one meta row per project that says whether its dev packages build as "release"
 * or "debug". Each function opens its own database connection, so nothing is shared between calls
 * except the rows themselves. Reading one project's profile turns a failure into "release" plus a
 * warning, while the setter and the listing hand the error to their caller.
 */
#include "commands/launch/dev_build/profile.hpp"

#include "db/db.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>

namespace vo::commands::launch::dev_build {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kDevProfileTarget = "vostrelle_desktop_lib::launch::dev_build";
constexpr std::string_view kKeyPrefix = "dev_build_profile:";

// Project "p1" gives "dev_build_profile:p1". The reader and the setter must build the same key,
// and the listing strips the same prefix to get the id back.
std::string key_of(std::string_view project_id) { return std::string(kKeyPrefix) + std::string(project_id); }

}  // namespace

std::string dev_build_profile(std::string_view project_id) {
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kDevProfileTarget, "Could not open DB to read dev-build profile for '{}': {}", project_id,
                  conn.error().message);
        return "release";
    }
    auto value = db::get_meta(*conn, key_of(project_id));
    if (!value) {
        log::warn(kDevProfileTarget, "Could not read dev-build profile for '{}', using release: {}", project_id,
                  value.error().message);
        return "release";
    }
    // The stored text is not passed through, so callers see one of two words whatever the row
    // holds.
    return *value == "debug" ? "debug" : "release";
}

std::expected<void, AppError> set_dev_build_profile(std::string_view project_id, std::string_view profile) {
    if (profile != "release" && profile != "debug") {
        return std::unexpected(
            AppError(ErrorCode::ValidationError,
                     fmt::format("unknown dev-build profile '{}' (expected 'release' or 'debug')", profile)));
    }
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    // "release" is written rather than the row deleted: switching back is a
    // remembered choice.
    if (auto stored = db::set_meta(*conn, key_of(project_id), profile); !stored) {
        return std::unexpected(stored.error());
    }
    log::info(kDevProfileTarget, "Dev-build profile for '{}' set to {}", project_id, profile);
    return {};
}

std::expected<std::vector<std::string>, AppError> list_debug_build_projects() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    // The query matches on the value alone, so unrelated settings that hold "debug" can come back
    // too; the prefix test below drops them.
    auto keys = db::list_meta_keys_with_value(*conn, "debug");
    if (!keys) return std::unexpected(keys.error());
    std::vector<std::string> ids;
    for (const auto& key : *keys) {
        if (key.starts_with(kKeyPrefix)) ids.push_back(key.substr(kKeyPrefix.size()));
    }
    return ids;
}

}  // namespace vo::commands::launch::dev_build
