/*
 * Links package folders on this machine to a personal project and lists, removes and opens those
 * links. Adding goes furthest: it checks the folder, then the target, then obtains the identifier
 * from the manifest, and only then stores the link inside a transaction. The other operations
 * begin with the same target check and work on the stored rows, addressing a link by its
 * identifier and project. Nothing is held in memory between calls, so the database and the
 * folder's quarn.toml are the only state they share.
 */
#include "commands/authoring/local_packages.hpp"

#include "commands/authoring/dev_packages.hpp"
#include "commands/projects/records.hpp"
#include "commands/quarn/manifest_errors.hpp"
#include "db/db.hpp"
#include "db/errors.hpp"
#include "db/package_links.hpp"
#include "db/project_target.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/package/read_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vo::commands::authoring {

namespace fs = std::filesystem;
namespace log = foundation::log;
using model::ErrorCode;

namespace {

constexpr std::string_view kLocalPackagesTarget = "vostrelle_desktop_lib::commands::creator::local_packages";

// The folder's last component: a trailing separator or "." does not count,
// "..", the root and text that is not UTF-8 give none.
std::optional<std::string> last_component(std::string_view path) {
    // Works on the text alone and never touches the disk, so links are not followed and ".." is
    // not resolved.
    std::string p(path);
    while (true) {
        // Each pass shortens the text, so the loop ends. "/work/rocks/./" loses its slash, then
        // the "/." pair, and "/work/rocks" yields "rocks".
        if (p.size() > 1 && p.ends_with('/')) {
            p.pop_back();
        } else if (p.ends_with("/.")) {
            p.resize(p.size() - 2);
        } else {
            break;
        }
    }
    // With no slash in it, a lone "." would pass the tests below and be taken for a folder name.
    if (p == ".") return std::nullopt;
    const auto slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last.empty() || last == ".." || !foundation::utf8::is_valid(last)) return std::nullopt;
    return last;
}

// A TOML basic string's contents. Backslashes and quotes are escaped, and so
// is every control character but the tab, which a basic string cannot hold
// raw: any folder name gives a manifest that reads back.
std::string toml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed. Without the cast, the bytes of a non-ASCII UTF-8 character
        // would be negative, fall below 0x20 and be escaped one by one.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
            out += fmt::format("\\u{:04X}", u);
        } else {
            out += c;
        }
    }
    return out;
}

// T appears only in the return type and cannot be deduced, so each call names the value type of
// the function it returns from.
template <typename T>
std::expected<T, AppError> fail(ErrorCode code, std::string message) {
    return std::unexpected(AppError(code, std::move(message)));
}

// Does not check the target itself: callers run require_personal_target first. The records keep
// the order in which the query returned the rows.
std::expected<std::vector<LocalPackage>, AppError> stored_links(std::string_view target_id) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows = db::local_packages::db_list_local_packages(*conn, target_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<LocalPackage> out;
    for (const auto& row : *rows) out.push_back(link_record<LocalPackage>(row));
    return out;
}

}  // namespace

// Two folders whose names both leave an empty slug get the same "local/package" identifier when
// neither has a manifest, so the second cannot be linked to the same project.
std::string folder_slug(std::string_view name) {
    std::string slug = projects::slugify(name);
    return slug.empty() ? "package" : slug;
}

// The connection is opened before the id is looked at, so a database failure is reported ahead of
// an empty id.
std::expected<void, AppError> require_personal_target(std::string_view target_id) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (target_id.empty()) return fail<void>(ErrorCode::ValidationError, "target_id must not be empty");
    auto target = db::project_target::resolve_project_target(*conn, target_id);
    if (!target) return std::unexpected(std::move(target.error()));
    // The target resolves to one of several kinds. A null pointer means it is not a db::Project at
    // all, while a set organization_slug means a project that belongs to an organization; both are
    // refused with the same message.
    const auto* personal = std::get_if<db::Project>(&*target);
    if (personal == nullptr || personal->organization_slug) {
        return fail<void>(ErrorCode::ValidationError, "Local packages are only supported on personal projects");
    }
    return {};
}

// May write to the folder, so callers should finish the checks that can refuse the request before
// calling it.
std::expected<std::string, AppError> ensure_manifest_identifier(std::string_view folder) {
    auto manifest = ::quarn::package::manifest::read_manifest_opt(fs::path(folder));
    // An error here differs from an empty result: a quarn.toml that cannot be read is reported and
    // left untouched, and only a folder without one goes on to the generated manifest.
    if (!manifest) return std::unexpected(quarn::manifest_app_error(manifest.error()));
    if (*manifest) return (*manifest)->package.path.str();

    // The folder name serves twice: as it stands for the display name, and as a slug for the path.
    // A folder "/work/rocks" gives the name "rocks" and the path "local/rocks".
    const std::string name = last_component(folder).value_or("package");
    const std::string package_path = "local/" + folder_slug(name);
    // Tested before the write so that a path the manifest rules reject never reaches the disk. The
    // failure is an internal error because the path was generated here, not typed by the user.
    if (auto valid = ::quarn::package::PackagePath::create(package_path); !valid) {
        return fail<std::string>(ErrorCode::InternalError, fmt::format("Generated invalid package path '{}': {}",
                                                                       package_path, valid.error().message()));
    }
    // Only the name is escaped. The path is "local/" and a slug of a-z, 0-9 and dashes, which
    // holds nothing TOML would need escaped.
    const std::string text =
        fmt::format("[package]\npath = \"{}\"\nname = \"{}\"\nversion = \"0.1.0\"\n", package_path, toml_escaped(name));
    // A plain write into the creator's folder: no sibling is created or
    // removed there, and a link, a FIFO or a folder at the name is refused
    // (never written through, never waited on).
    if (auto written = foundation::write_file_in_place(fs::path(folder) / "quarn.toml", text); !written) {
        return fail<std::string>(ErrorCode::FilesystemError,
                                 fmt::format("Failed to write quarn.toml into '{}': {}. The folder may be read-only.",
                                             folder, written.error().message()));
    }
    log::info(kLocalPackagesTarget, "Wrote minimal quarn.toml ({}) into local package at {}", package_path, folder);
    return package_path;
}

std::expected<LocalPackage, AppError> add_local_package(std::string_view path, std::string_view target_id) {
    // The folder and the target are checked before the manifest step, so a request refused for
    // either reason leaves no new quarn.toml behind.
    if (auto dir = require_directory(path); !dir) return std::unexpected(std::move(dir.error()));
    if (auto personal = require_personal_target(target_id); !personal) {
        return std::unexpected(std::move(personal.error()));
    }
    // This runs outside the transaction below: a manifest written here stays in the folder even
    // when the link is then refused.
    auto identifier = ensure_manifest_identifier(path);
    if (!identifier) return std::unexpected(std::move(identifier.error()));

    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The check and the insert share one transaction, so two adds of
    // different folders under one identifier cannot both pass the check.
    auto tx = conn->transaction();
    if (!tx) return std::unexpected(db::sql_error("Failed to add local package", tx.error()));
    // Read through the connection that holds the transaction, so the check sees the same state the
    // insert will change.
    auto rows = db::local_packages::db_list_local_packages(*conn, target_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto same = std::find_if(rows->begin(), rows->end(), [&](const auto& row) { return row.name == *identifier; });
    // A match with the same path is let through, and the add below renews that link. The path is
    // compared as the caller gave it, without normalizing.
    if (same != rows->end() && same->path != path) {
        return fail<LocalPackage>(
            ErrorCode::ValidationError,
            fmt::format("A different folder is already linked as '{}' on this project ({}). Remove it first or "
                        "rename the package.",
                        *identifier, same->path));
    }
    auto stored = db::local_packages::db_add_local_package(*conn, *identifier, path, target_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The link counts as added only once the commit succeeds; the failure returns above all leave
    // before it.
    if (auto done = tx->commit(); !done) {
        return std::unexpected(db::sql_error("Failed to add local package", done.error()));
    }
    return link_record<LocalPackage>(*stored);
}

std::expected<std::vector<LocalPackage>, AppError> list_local_packages(std::string_view target_id) {
    // Checked first so that an unsuitable target gives an error rather than an empty list that
    // looks like a project without links.
    if (auto personal = require_personal_target(target_id); !personal) {
        return std::unexpected(std::move(personal.error()));
    }
    return stored_links(target_id);
}

std::expected<void, AppError> remove_local_package(std::string_view name, std::string_view target_id) {
    if (auto personal = require_personal_target(target_id); !personal) {
        return std::unexpected(std::move(personal.error()));
    }
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The name is the stored "creator/slug" identifier, not the folder's name. The database call's
    // result is returned as it is.
    return db::local_packages::db_remove_local_package(*conn, name, target_id);
}

std::expected<void, AppError> open_local_package_dir(std::string_view name, std::string_view target_id,
                                                     const table::FolderOpener& opener) {
    if (auto personal = require_personal_target(target_id); !personal) {
        return std::unexpected(std::move(personal.error()));
    }
    auto links = stored_links(target_id);
    if (!links) return std::unexpected(std::move(links.error()));
    // The caller supplies only an identifier, and the path to open is taken from the matching row
    // of this project.
    auto it = std::find_if(links->begin(), links->end(), [&](const LocalPackage& l) { return l.name == name; });
    if (it == links->end()) {
        return fail<void>(ErrorCode::ValidationError, fmt::format("No local package linked for '{}'", name));
    }
    std::error_code ec;
    // Passing ec keeps a failed lookup from throwing. The status call follows links, so a link
    // whose target is gone is reported as missing too.
    if (!fs::exists(fs::status(fs::path(it->path), ec))) {
        return fail<void>(ErrorCode::FilesystemError, fmt::format("Local package path no longer exists: {}", it->path));
    }
    // The opener is handed in by the caller, so this function does not depend on how the platform
    // shows a folder.
    if (auto opened = opener.open(it->path); !opened) {
        return fail<void>(ErrorCode::FilesystemError,
                          fmt::format("Failed to open path '{}': {}", it->path, opened.error()));
    }
    log::info(kLocalPackagesTarget, "Opened local package dir: {}", it->path);
    return {};
}

}  // namespace vo::commands::authoring
