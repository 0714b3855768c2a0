/*
 * Builds a project's folder with its project.json and a generated quarn.toml. setup_project_dir
 * loads the linked folders from the database and calls generate_quarn_toml, which appends the
 * sections to one string in a fixed order: package, compat, registries, dependencies, runtime.
 * Versions come from the caller's pinner, and packages the registries gave no usable answer for
 * are handed back through left_out. The runtime section has to stay last, because
 * mask_runtime_values treats everything after its header as variables when it prepares the
 * manifest for the log.
 */
#include "commands/launch/project_dir.hpp"

#include "api/credentials.hpp"
#include "commands/projects/records.hpp"
#include "commands/quarn/access.hpp"
#include "commands/quarn/project_pins.hpp"
#include "db/db.hpp"
#include "db/package_links.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "quarn/package/toml_emit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <system_error>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::ErrorCode;
using ::quarn::package::toml_key;
using ::quarn::package::toml_string;

namespace {

constexpr std::string_view kProjectDirTarget = "vostrelle_desktop_lib::launch::project_dir";

// One version part of the compatibility floor: an unsigned decimal that fits
// in 64 bits, optionally after a single '+'.
bool is_version_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || part.size() > 20) return false;
    if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
    // Fewer than 20 digits always fit in 64 bits. Texts of equal length compare in numeric order,
    // so of the 20-digit numbers 18446744073709551615 still passes and 18446744073709551616 does
    // not.
    return part.size() < 20 || part <= "18446744073709551615";
}

void write_package_header(std::string& out, const db::Project& project, std::string_view owner,
                          std::string_view segment) {
    out += "[package]\n";
    // The path is made of the two slugs, while the name line below keeps the project's name as the
    // user wrote it.
    out += fmt::format("path = {}\n", toml_string(fmt::format("{}/{}", owner, segment)));
    out += fmt::format("name = {}\n", toml_string(project.name));
    out += "version = \"0.1.0\"\n";
}

// For 20.5.332 the major part is 20, the remaining 5.332 is cut at its next dot to 5, and the
// section asks for >=20.5. A version without a dot, or with a part that is not a number, writes no
// section at all, so the manifest then carries no floor.
void write_houdini_section(std::string& out, const db::Project& project) {
    const std::string_view version = project.houdini_version;
    const auto first_dot = version.find('.');
    if (first_dot == std::string_view::npos) return;
    const auto major = version.substr(0, first_dot);
    auto minor = version.substr(first_dot + 1);
    minor = minor.substr(0, minor.find('.'));
    if (!is_version_part(major) || !is_version_part(minor)) return;
    out += fmt::format("\n[compat]\nhoudini = {}\n", toml_string(fmt::format(">={}.{}", major, minor)));
}

// A failure is only logged and the manifest then lists no registries; generation goes on. Each
// registry becomes its own entry of a TOML array of tables, in the order the configuration gives
// them.
void write_registries(std::string& out, const RegistrySource& registries) {
    auto configs = registries.configs();
    if (!configs) {
        log::warn(kProjectDirTarget, "Could not resolve registry configs for quarn.toml: {}", configs.error());
        return;
    }
    for (const auto& r : *configs) {
        out += fmt::format("\n[[registries]]\nname = {}\nurl = {}\ntype = {}\n", toml_string(r.name),
                           toml_string(r.url), toml_string(::quarn::package::registry_type_name(r.type)));
    }
}

// A linked folder: a comment naming why, then the path dependency.
void write_linked(std::string& out, std::string_view name, std::string_view path, std::string_view why) {
    // A TOML comment ends at the line break, so the name goes through escape_line here, while the
    // key and the path on the next line need TOML quoting instead.
    out += fmt::format("# {} ({})\n", log::escape_line(name), why);
    out += fmt::format("{} = {{ path = {}, link = true }}\n", toml_key(name), toml_string(path));
}

// Handles the project's specs first and the local folders after them. A dev folder wins over a
// pin, and a spec wins over a local folder of the same name. The listed set holds each name dealt
// with, including those left out: if all versions of a spec are yanked and a local folder has its
// name, the manifest gets only the comment line. An error comes back only when the registries are
// not ready.
std::expected<void, std::string> write_dependencies(std::string& out, const db::Project& project,
                                                    const PackageFolders& dev, const PackageFolders& local,
                                                    quarn::ProjectPinner& pinner,
                                                    std::vector<quarn::LeftOutPackage>* left_out) {
    const auto specs = project.effective_package_ids();
    // Dev folders are not asked about here, because they only replace a spec the project already
    // has and add nothing on their own.
    if (specs.empty() && local.empty()) return {};
    out += "\n[dependencies]\n";
    std::set<std::string, std::less<>> listed;

    // A project with nothing but local folders needs no version looked up, so it can be written
    // without a registry being ready.
    if (!specs.empty()) {
        if (auto ready = pinner.registries_ready(); !ready) {
            return std::unexpected(fmt::format(
                "Could not connect to package registry. Please check your QUARN configuration. ({})", ready.error()));
        }
    }

    for (const auto& spec : specs) {
        const auto [name, version] = quarn::split_project_spec(spec);
        // An overridden package never reaches the pinner, so no version is looked up for it and it
        // cannot end up in left_out.
        if (const auto it = dev.find(std::string(name)); it != dev.end()) {
            write_linked(out, name, it->second, "overridden by dev package");
            log::debug(kProjectDirTarget, "Dev override: {} → {}", name, it->second);
            listed.emplace(name);
            continue;
        }
        const auto pin = pinner.pin(name, version);
        listed.emplace(name);
        // The switch logs the outcome and, for a package that gets no version, leaves a comment in
        // the manifest. The dependency line itself is written after it, for the pins that were not
        // left out.
        switch (pin.kind) {
            case quarn::PinKind::Exact:
                log::debug(kProjectDirTarget, "Pinned package: {} v{}", name, pin.version);
                break;
            case quarn::PinKind::Installed:
                log::info(kProjectDirTarget, "Package registries gave no usable answer; using installed {} v{}",
                          pin.name, pin.version);
                // An installed version that does not suit the project's Houdini is still written
                // to the manifest; it only raises this warning.
                if (!pin.suits) {
                    log::warn(kProjectDirTarget, "Installed {} v{} does not suit Houdini {}", pin.name, pin.version,
                              project.houdini_version);
                }
                break;
            case quarn::PinKind::AllYanked:
                log::debug(kProjectDirTarget, "Skipped package '{}': all versions yanked", name);
                out += fmt::format("# {} (all versions yanked)\n", log::escape_line(name));
                break;
            // Both kinds leave the same comment in the manifest. They part further down, where
            // only Unreachable is added to left_out.
            case quarn::PinKind::NotFound:
            case quarn::PinKind::Unreachable:
                log::debug(kProjectDirTarget, "Skipped package '{}': not found in registry ({})", name, pin.detail);
                out += fmt::format("# {} (not found in registry)\n", log::escape_line(name));
                break;
            default: log::debug(kProjectDirTarget, "Resolved package: {} v{}", pin.name, pin.version); break;
        }
        if (pin.left_out()) {
            // A package the registries say is gone or yanked is the project's to fix; one left
            // out because they gave no answer, or an error status, is news for the launch to give.
            if (left_out != nullptr && pin.kind == quarn::PinKind::Unreachable)
                left_out->push_back(quarn::left_out_package(name, pin));
            continue;
        }
        // The key is the pin's name, which need not be spelled like the one in the spec. Both go
        // into listed, so a local folder under either name is not added as well; a repeated key
        // would make the TOML invalid.
        out += fmt::format("{} = {}\n", toml_key(pin.name), toml_string(pin.version));
        listed.emplace(pin.name);
    }

    // The map is already in byte order, which is the order local lines take.
    for (const auto& [name, path] : local) {
        if (listed.contains(name)) continue;
        write_linked(out, name, path, "local package");
        log::debug(kProjectDirTarget, "Local package: {} -> {}", name, path);
        listed.insert(name);
    }
    return {};
}

// A variable without an entry in env_var_methods is written with the method set. Without variables
// the header is left out too, and mask_runtime_values then returns the manifest unchanged.
void write_env_section(std::string& out, const db::Project& project) {
    const auto vars = project.effective_env_vars();
    if (vars.empty()) return;
    out += "\n[runtime]\n";
    for (const auto& [name, value] : vars) {
        const auto method = project.env_var_methods.find(name);
        const auto method_text =
            method == project.env_var_methods.end() ? std::string_view("set") : db::to_string(method->second);
        out += fmt::format("{} = {{ method = {}, value = {} }}\n", toml_key(name), toml_string(method_text),
                           toml_string(value));
    }
}

// Shared by dev and local links: list is the query to run, and Row has to offer name and path.
// Each call opens its own connection. If two rows carry the same name the first one stays, because
// emplace does not overwrite.
template <class Row>
std::expected<PackageFolders, AppError> load_folders(std::string_view target_id,
                                                     db::DbResult<std::vector<Row>> (*list)(db::Connection&,
                                                                                            std::string_view)) {
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(conn.error());
    auto rows = list(*conn, target_id);
    if (!rows) return std::unexpected(rows.error());
    PackageFolders folders;
    for (auto& row : *rows) folders.emplace(std::move(row.name), std::move(row.path));
    return folders;
}

std::expected<PackageFolders, AppError> load_dev_map(std::string_view target_id) {
    auto map = load_folders(target_id, &db::dev_packages::db_list_dev_packages);
    // A failed load skips the log and is returned as it came. The quoted names are collected only
    // when debug logging will print them.
    if (map && log::enabled(log::Level::Debug, kProjectDirTarget)) {
        std::vector<std::string> names;
        for (const auto& [name, path] : *map) names.push_back(fmt::format("\"{}\"", name));
        log::debug(kProjectDirTarget, "Loaded {} dev override(s) for target {}: [{}]", map->size(), target_id,
                   fmt::join(names, ", "));
    }
    return map;
}

AppError filesystem_error(std::string_view what, std::string_view detail) {
    return AppError(ErrorCode::FilesystemError, fmt::format("{}: {}", what, detail));
}

}  // namespace

// Hands out a function and not a list, so the configuration is read when configs is called, which
// for a manifest is while its registries section is being written.
RegistrySource configured_registries() {
    return RegistrySource{
        .configs = []() -> std::expected<std::vector<::quarn::package::RegistryConfig>, std::string> {
            auto config = quarn::load_quarn_config_with_default_registry();
            if (!config) return std::unexpected(std::move(config.error()));
            return std::move(config->registries);
        },
    };
}

// The fallback is returned as it stands, without being slugified, so callers have to pass one that
// already fits in a path.
std::string quarn_path_segment(std::string_view text, std::string_view fallback) {
    auto slug = projects::slugify(text);
    return slug.empty() ? std::string(fallback) : slug;
}

// An organization slug settles the owner alone: if it slugifies to nothing the owner is local, and
// the user name is not tried. Without an organization the signed-in user's name is used.
// Credentials that cannot be read, a missing sign-in and an empty user name all lead to local, so
// a manifest can be generated without an account.
std::string resolve_project_owner(const db::Project& project) {
    if (project.organization_slug) return quarn_path_segment(*project.organization_slug, "local");
    auto credentials = api::read_credentials_internal();
    if (credentials && *credentials) {
        const auto& username = (*credentials)->user.username;
        if (username && !username->empty()) return quarn_path_segment(*username, "local");
    }
    return "local";
}

// The id is used as one folder name directly under the projects folder. An empty id or a single
// dot would name that folder itself, two dots its parent, and a separator would make more than one
// path component, so these are refused as validation errors.
std::expected<std::filesystem::path, AppError> project_dir_path(std::string_view project_id) {
    // The character set is given its length of 3 because it contains a NUL; built from the literal
    // alone, the view would end after the two slashes.
    const bool plain = !project_id.empty() && project_id != "." && project_id != ".." &&
                       project_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    if (!plain) {
        return std::unexpected(
            AppError(ErrorCode::ValidationError, fmt::format("Invalid project id: {}", log::escape_line(project_id))));
    }
    auto root = foundation::paths::get_projects_dir();
    if (!root) return std::unexpected(AppError(ErrorCode::FilesystemError, root.error().message()));
    return *root / std::filesystem::path(project_id);
}

// Produces only the text and leaves writing it to the caller. Of the sections, only the
// dependencies can make it fail.
std::expected<std::string, std::string> generate_quarn_toml(const db::Project& project, const PackageFolders& dev,
                                                            const PackageFolders& local,
                                                            const RegistrySource& registries,
                                                            quarn::ProjectPinner& pinner,
                                                            std::vector<quarn::LeftOutPackage>* left_out) {
    // The name is tried first, then the id, then the word project, so the package path has a last
    // part even when neither slugifies to anything.
    const auto segment = quarn_path_segment(project.name, quarn_path_segment(project.id, "project"));
    const auto owner = resolve_project_owner(project);
    if (log::enabled(log::Level::Debug, kProjectDirTarget)) {
        log::debug(kProjectDirTarget,
                   "Generating quarn.toml for project '{}' (owner={}) with {} packages (dev_overrides={})", segment,
                   owner, project.effective_package_ids().size(), !dev.empty());
    }
    std::string out;
    write_package_header(out, project, owner, segment);
    write_houdini_section(out, project);
    write_registries(out, registries);
    if (auto deps = write_dependencies(out, project, dev, local, pinner, left_out); !deps) {
        return std::unexpected(deps.error());
    }
    write_env_section(out, project);
    if (log::enabled(log::Level::Debug, kProjectDirTarget)) {
        // Variable values may be private, so the log gets a masked copy while out itself is
        // returned with the real values.
        log::debug(kProjectDirTarget, "Generated quarn.toml:\n{}", mask_runtime_values(out));
    }
    return out;
}

// Works in the order folder, project.json, links, manifest. An error after project.json is written
// leaves the new record next to whatever quarn.toml was there before, so a caller has to stop on
// an error and not sync from that folder.
std::expected<std::filesystem::path, AppError> setup_project_dir(const db::Project& project, DevOverrides dev_overrides,
                                                                 const RegistrySource& registries,
                                                                 quarn::ProjectPinner& pinner,
                                                                 std::vector<quarn::LeftOutPackage>* left_out) {
    auto dir = project_dir_path(project.id);
    if (!dir) return std::unexpected(dir.error());
    log::debug(kProjectDirTarget, "Setting up project dir: {}", dir->string());

    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(filesystem_error("Failed to create project directory", ec.message()));

    // Both files are replaced through a temporary sibling: a launch that fails
    // or is killed half-way never leaves a truncated manifest behind.
    const auto record = db::to_json(project).dump(2);
    if (auto written = foundation::paths::write_atomic(*dir / "project.json", record); !written) {
        return std::unexpected(filesystem_error("Failed to write project.json", written.error().message()));
    }

    PackageFolders dev;
    // Without the overrides dev stays empty, so each spec goes to the pinner. Local folders are
    // loaded either way.
    if (dev_overrides == DevOverrides::Apply) {
        auto loaded = load_dev_map(project.id);
        // Only the message of the database error is kept; the code becomes InternalError, here and
        // for the local folders below.
        if (!loaded) return std::unexpected(AppError(ErrorCode::InternalError, loaded.error().message));
        dev = std::move(*loaded);
    }
    auto local = load_folders(project.id, &db::local_packages::db_list_local_packages);
    if (!local) return std::unexpected(AppError(ErrorCode::InternalError, local.error().message));

    auto manifest = generate_quarn_toml(project, dev, *local, registries, pinner, left_out);
    if (!manifest) return std::unexpected(AppError(ErrorCode::InternalError, manifest.error()));

    const auto manifest_path = *dir / "quarn.toml";
    if (auto written = foundation::paths::write_atomic(manifest_path, *manifest); !written) {
        return std::unexpected(filesystem_error("Failed to write quarn.toml", written.error().message()));
    }
    log::debug(kProjectDirTarget, "Wrote quarn.toml to {}", manifest_path.string());
    return *dir;
}

// Copies the manifest up to the runtime header and then goes line by line, keeping a variable's
// name and dropping its method and value. A line such as A = { method = "set", value = "x" } keeps
// only the A and its equals sign before the mark. A manifest without the header comes back whole.
std::string mask_runtime_values(std::string_view manifest) {
    constexpr std::string_view kHeader = "\n[runtime]\n";
    const auto at = manifest.find(kHeader);
    if (at == std::string_view::npos) return std::string(manifest);
    std::string out(manifest.substr(0, at));
    out += kHeader;
    auto rest = manifest.substr(at + kHeader.size());
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // The last line may have no line break; rest then becomes empty and ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto eq = line.find(" = {"); eq != std::string_view::npos) {
            out += fmt::format("{} = <redacted>\n", line.substr(0, eq));
        } else if (!foundation::text::trim_unicode(line).empty()) {
            // A line of another form could hold part of a value, so it is masked whole, name
            // included. Blank lines are dropped.
            out += "<redacted line>\n";
        }
    }
    return out;
}

}  // namespace vo::commands::launch
