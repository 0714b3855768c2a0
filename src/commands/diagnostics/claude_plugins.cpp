/*
 * Adds and removes single entries in Claude Code's marketplace list by reading the whole JSON
 * file, changing one key in memory and writing the file back. Both public operations resolve the
 * path first, then load through one reader that turns a missing or blank file into an empty
 * object. They differ on a file that does not parse: registering fails and leaves it alone, while
 * unregistering logs a warning and reports success. Writing is skipped when the list already says
 * what is wanted.
 */
#include "commands/diagnostics/claude_plugins.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace vo::commands::claude_plugins {

namespace fs = std::filesystem;
namespace log = foundation::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::claude_plugins";

AppError error(model::ErrorCode code, std::string message) { return AppError(code, std::move(message)); }

// Despite the name, any valid JSON value is returned, an array or a number included, so callers
// check is_object() before they use keys.
std::expected<json, AppError> read_json_object(const fs::path& path) {
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::not_found || ec) return json::object();
    auto text = foundation::read_whole_file(path);
    if (!text) {
        return std::unexpected(error(model::ErrorCode::FilesystemError,
                                     fmt::format("Failed to read {}: {}", path.string(), text.error().message())));
    }
    // Blank text is not valid JSON and would make parse throw; it is treated like a missing file
    // instead.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    try {
        return json::parse(*text);
    } catch (const json::exception& e) {
        return std::unexpected(
            error(model::ErrorCode::InternalError, fmt::format("Failed to parse {}: {}", path.string(), e.what())));
    }
}

// Replaced atomically: Claude Code may read the file at any moment.
std::expected<void, AppError> write_json(const fs::path& path, const json& value) {
    std::string text;
    try {
        // The indent is two spaces, and keys come out in alphabetical order because nlohmann::json
        // keeps objects sorted. dump throws on a string that is not valid UTF-8, hence the catch.
        text = value.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(
            error(model::ErrorCode::InternalError, fmt::format("Failed to serialize {}: {}", path.string(), e.what())));
    }
    if (auto written = foundation::paths::write_atomic(path, text); !written) {
        return std::unexpected(
            error(model::ErrorCode::FilesystemError,
                  fmt::format("Failed to write {}: {}", path.string(), written.error().code.message())));
    }
    return {};
}

std::string now_utc_millis() {
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return foundation::time::to_json_string(std::chrono::time_point_cast<std::chrono::microseconds>(now));
}

}  // namespace

std::expected<fs::path, AppError> known_marketplaces_path() {
    auto home = foundation::paths::user_home_dir();
    if (!home) {
        return std::unexpected(
            error(model::ErrorCode::FilesystemError, "Could not resolve home directory for Claude config"));
    }
    return *home / ".claude" / "plugins" / "known_marketplaces.json";
}

std::expected<void, AppError> register_with_claude(std::string_view name, const fs::path& folder) {
    auto path = known_marketplaces_path();
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    // canonical resolves links, so one folder reached by two routes compares equal to the stored
    // location. It fails for a folder that does not exist, and then the path is used as given. The
    // lossy conversion keeps dump from throwing on odd bytes.
    const std::string location = foundation::utf8::from_lossy((ec ? folder : canonical).string());
    fs::create_directories(path->parent_path(), ec);
    if (ec) {
        return std::unexpected(
            error(model::ErrorCode::FilesystemError, fmt::format("Failed to create Claude plugins config dir {}: {}",
                                                                 path->parent_path().string(), ec.message())));
    }
    const std::string updated = now_utc_millis();
    auto registry = read_json_object(*path);
    if (!registry) return std::unexpected(std::move(registry.error()));
    if (!registry->is_object())
        return std::unexpected(error(model::ErrorCode::InternalError, "known_marketplaces.json is not a JSON object"));

    const json source = {{"path", location}, {"source", "directory"}};
    const std::string key(name);
    // Every field this function sets must already be in place, though for lastUpdated any string
    // will do. Returning here leaves the old time stamp, so repeated registration does not touch
    // the file.
    if (auto it = registry->find(key); it != registry->end() && it->is_object()) {
        const auto& entry = *it;
        if (entry.contains("source") && entry["source"] == source && entry.contains("installLocation") &&
            entry["installLocation"].is_string() && entry["installLocation"] == location &&
            entry.contains("lastUpdated") && entry["lastUpdated"].is_string()) {
            log::debug(kTarget, "Marketplace '{}' already registered with Claude", name);
            return {};
        }
    }
    // operator[] inserts null for a new name, which the next line turns into an object. An
    // existing object is reused, so fields other than the three set below survive. An entry of
    // another type, such as a string, is an error; nothing has been written by then.
    json& entry = (*registry)[key];
    if (entry.is_null()) entry = json::object();
    if (!entry.is_object()) {
        return std::unexpected(error(model::ErrorCode::InternalError,
                                     fmt::format("known_marketplaces.json entry '{}' is not an object", name)));
    }
    entry["source"] = source;
    entry["installLocation"] = location;
    entry["lastUpdated"] = updated;
    if (auto written = write_json(*path, *registry); !written) return written;
    log::info(kTarget, "Registered Claude marketplace '{}' -> {}", name, location);
    return {};
}

std::expected<void, AppError> unregister_with_claude(std::string_view name) {
    auto path = known_marketplaces_path();
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    // Without a list there is nothing to remove, and the file is not created just to say so.
    if (!fs::exists(*path, ec)) return {};
    auto registry = read_json_object(*path);
    if (!registry) {
        log::warn(kTarget, "Could not parse {} for unregister: {}", path->string(), registry.error().message);
        return {};
    }
    if (!registry->is_object() || !registry->contains(std::string(name))) return {};
    registry->erase(std::string(name));
    if (auto written = write_json(*path, *registry); !written) return written;
    log::info(kTarget, "Unregistered Claude marketplace '{}'", name);
    return {};
}

}  // namespace vo::commands::claude_plugins
