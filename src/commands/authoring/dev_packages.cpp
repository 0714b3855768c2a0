/*
 * Checks, stores and lists dev-package overrides, and opens their folders. An add checks the name,
 * the folder and the target, in that order, before anything is stored; listing one target and
 * removing check the target first. A failed check or database step ends the call with its error.
 * The target check opens and closes a connection of its own before the caller opens another for
 * the actual work. The listing over all targets checks nothing and also serves the opening of a
 * folder.
 */
#include "commands/authoring/dev_packages.hpp"

#include "db/db.hpp"
#include "db/package_links.hpp"
#include "foundation/log/log.hpp"
#include "quarn/core/store/store_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vo::commands::authoring {

namespace fs = std::filesystem;
namespace log = foundation::log;
using model::ErrorCode;

namespace {

constexpr std::string_view kDevPackagesTarget = "vostrelle_desktop_lib::commands::creator::dev_packages";

// Converts database rows into the records the commands return, keeping the rows' order.
std::vector<DevPackage> records(const std::vector<db::DevPackage>& rows) {
    std::vector<DevPackage> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(link_record<DevPackage>(row));
    return out;
}

}  // namespace

std::expected<void, AppError> require_directory(std::string_view path) {
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; such a failure is reported as a
    // path that does not exist. Links are followed, so a link to a folder passes as a folder.
    const auto status = fs::status(fs::path(path), ec);
    if (ec || !fs::exists(status)) {
        return std::unexpected(AppError(ErrorCode::ValidationError, fmt::format("Path does not exist: {}", path)));
    }
    if (!fs::is_directory(status)) {
        return std::unexpected(AppError(ErrorCode::ValidationError, fmt::format("Path is not a directory: {}", path)));
    }
    return {};
}

std::expected<void, AppError> validate_target_id(std::string_view target_id) {
    if (target_id.empty()) {
        return std::unexpected(AppError(ErrorCode::ValidationError, "target_id must not be empty"));
    }
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // One query covers both tables, with ?1 bound once and used in both places, so either kind of
    // project passes. EXISTS yields a row in any case: an unknown id arrives as false, not as a
    // missing row.
    auto known = conn->query_row(
        "SELECT EXISTS (SELECT 1 FROM projects WHERE id = ?1) OR EXISTS (SELECT 1 FROM shared_project_cache WHERE "
        "id = ?1)",
        [](const db::Statement& row) { return row.boolean(0); }, target_id);
    // A query that could not run is a DatabaseError, kept apart from the ValidationError for an id
    // that neither table holds.
    if (!known) {
        return std::unexpected(AppError(ErrorCode::DatabaseError,
                                        fmt::format("Failed to verify project target: {}", known.error().text())));
    }
    if (!*known) {
        return std::unexpected(
            AppError(ErrorCode::ValidationError, fmt::format("Unknown dev-override target: {}", target_id)));
    }
    return {};
}

std::expected<void, AppError> validate_dev_package_name(std::string_view name) {
    // "slug" or "creator/slug", each part one path component: the name ends
    // up in folder names and in the generated manifest.
    const auto slash = name.find('/');
    // Only the first slash splits the name: "acme/wave-tools" is checked as "acme" and
    // "wave-tools". "a/b/c" gives "a" and "b/c", so a further slash is left for
    // is_safe_path_component to judge.
    const bool valid = slash == std::string_view::npos
                           ? ::quarn::core::is_safe_path_component(name)
                           : ::quarn::core::is_safe_path_component(name.substr(0, slash)) &&
                                 ::quarn::core::is_safe_path_component(name.substr(slash + 1));
    // Refuses control characters such as a newline or a tab. The cast matters where char is
    // signed: the bytes of non-ASCII UTF-8 text would be negative there, count as less than 0x20,
    // and get a name like "é" refused.
    if (valid && std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return {};
    return std::unexpected(AppError(
        ErrorCode::ValidationError,
        fmt::format("Invalid dev package name '{}': expected a package name such as \"acme/wave-tools\"", name)));
}

std::expected<DevPackage, AppError> add_dev_package(std::string_view name, std::string_view path,
                                                    std::string_view target_id) {
    if (auto valid = validate_dev_package_name(name); !valid) return std::unexpected(std::move(valid.error()));
    if (auto dir = require_directory(path); !dir) return std::unexpected(std::move(dir.error()));
    if (auto valid = validate_target_id(target_id); !valid) return std::unexpected(std::move(valid.error()));
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto stored = db::dev_packages::db_add_dev_package(*conn, name, path, target_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Built from the row the database call returned, not from the arguments, so the caller sees
    // the override as stored.
    return link_record<DevPackage>(*stored);
}

std::expected<std::vector<DevPackage>, AppError> list_dev_packages(std::string_view target_id) {
    // Makes an unknown target an error, so an empty list means a known project without overrides.
    if (auto valid = validate_target_id(target_id); !valid) return std::unexpected(std::move(valid.error()));
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows = db::dev_packages::db_list_dev_packages(*conn, target_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return records(*rows);
}

// The name goes to the database unchecked, but the target must still be a known project for the
// removal to run.
std::expected<void, AppError> remove_dev_package(std::string_view name, std::string_view target_id) {
    if (auto valid = validate_target_id(target_id); !valid) return std::unexpected(std::move(valid.error()));
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::dev_packages::db_remove_dev_package(*conn, name, target_id);
}

std::expected<std::vector<DevPackage>, AppError> list_all_dev_packages() {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows = db::dev_packages::db_list_all_dev_packages(*conn);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return records(*rows);
}

std::expected<void, AppError> open_dev_package_dir(std::string_view name, const table::FolderOpener& opener) {
    // The caller names no target, so the overrides of all targets are searched.
    auto all = list_all_dev_packages();
    if (!all) return std::unexpected(std::move(all.error()));
    // The match is exact: "wave-tools" does not find "acme/wave-tools". One name can be linked for
    // several targets, and the listing's order decides which of their folders is opened.
    auto it = std::find_if(all->begin(), all->end(), [&](const DevPackage& p) { return p.name == name; });
    if (it == all->end()) {
        return std::unexpected(
            AppError(ErrorCode::ValidationError, fmt::format("No dev package linked for '{}'", name)));
    }
    std::error_code ec;
    // The folder existed when the override was added but may have been moved or deleted since.
    // Testing it here gives that case its own message instead of the opener's.
    if (!fs::exists(fs::status(fs::path(it->path), ec))) {
        return std::unexpected(
            AppError(ErrorCode::FilesystemError, fmt::format("Dev package path no longer exists: {}", it->path)));
    }
    if (auto opened = opener.open(it->path); !opened) {
        return std::unexpected(AppError(ErrorCode::FilesystemError,
                                        fmt::format("Failed to open path '{}': {}", it->path, opened.error())));
    }
    log::info(kDevPackagesTarget, "Opened dev package dir: {}", it->path);
    return {};
}

}  // namespace vo::commands::authoring
