/*
 * Gathers the Claude Code plugin folders that a project's packages announce, copies them into one
 * marketplace folder per project, and edits Claude Code's registry of known marketplaces. Writing
 * and registering are separate steps: write_project_marketplace returns the folder, or nothing
 * when there are no plugins, and register_with_claude records a folder under a name.
 * remove_project_marketplace undoes both for one name. Nothing is kept in memory between calls, so
 * the registry file is read afresh for each change and written back whole.
 */
#include "commands/launch/claude_plugins.hpp"

#include "commands/projects/records.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/time.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

namespace vo::commands::claude_plugins {

namespace fs = std::filesystem;
namespace log = foundation::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::claude_plugins";

AppError error(model::ErrorCode code, std::string message) { return AppError(code, std::move(message)); }

// A missing file counts as an empty object, so a first registration needs no special case. The
// result may be any JSON value, an array for instance, so callers must check is_object before
// using it as one.
std::expected<json, AppError> read_json_object(const fs::path& path) {
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::not_found || ec) return json::object();
    auto text = foundation::read_regular_file(path, foundation::kTextFileBound);
    if (!text) {
        return std::unexpected(error(model::ErrorCode::FilesystemError,
                                     fmt::format("Failed to read {}: {}", path.string(), text.error().message())));
    }
    // Blank text is not valid JSON, so without this check an empty file would be a parse error
    // instead of an empty registry.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
    auto parsed = foundation::json::parse_bounded(*text);
    if (!parsed) {
        return std::unexpected(error(model::ErrorCode::InternalError,
                                     fmt::format("Failed to parse {}: {}", path.string(), parsed.error())));
    }
    return std::move(*parsed);
}

// Replaced atomically: Claude Code may read the file at any moment. The
// folder is Claude Code's, so only this write's own temporary is ever
// removed there; a "<name>.tmp" beside the file is Claude Code's. The file
// keeps the bits its owner gave it.
std::expected<void, AppError> write_json(const fs::path& path, const json& value) {
    std::string text;
    // dump throws when a string in the value is not valid UTF-8. Catching it here keeps the file
    // as it was and gives the caller an ordinary error.
    try {
        text = value.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(
            error(model::ErrorCode::InternalError, fmt::format("Failed to serialize {}: {}", path.string(), e.what())));
    }
    if (auto written = foundation::atomic_file::replace_file(
            path, text, {.existing = foundation::atomic_file::ExistingTarget::KeepItsOwnershipAndMode});
        !written) {
        return std::unexpected(
            error(model::ErrorCode::FilesystemError,
                  fmt::format("Failed to write {}: {}", path.string(), written.error().code.message())));
    }
    return {};
}

// The folder's own name when it slugs to something, else the package's, else "plugin".
std::string base_plugin_name(const PluginEntry& entry) {
    const std::string leaf = entry.folder.filename().string();
    // Only a valid UTF-8 folder name is slugged; any other falls through to the package name.
    if (foundation::utf8::is_valid(leaf)) {
        if (auto slug = projects::slugify(leaf); !slug.empty()) return slug;
    }
    if (auto slug = projects::slugify(entry.package_name); !slug.empty()) return slug;
    return "plugin";
}

// Counts up from 2 until a name is free, checking against all names given out so far. After
// "tools" and a folder really called "tools-2", a second "tools" becomes "tools-3". The chosen
// name is recorded in taken, so one set must serve the whole marketplace.
std::string unique_name(std::string base, std::set<std::string>& taken) {
    std::string candidate = base;
    for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
    taken.insert(candidate);
    return candidate;
}

// Copies depth first. ancestors holds the canonical paths of the folders now being copied, from
// the top one down to this one, and a folder that turns up inside itself through a link ends the
// copy with an error instead of recursing without end. The first failure stops everything and
// leaves what was copied so far in the target.
std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& target,
                                               std::vector<fs::path>& ancestors) {
    std::error_code ec;
    const fs::path identity = fs::canonical(source, ec);
    if (ec) return std::unexpected(ec);
    if (std::ranges::find(ancestors, identity) != ancestors.end())
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    ancestors.push_back(identity);
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(ec);
    for (fs::directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        const fs::path from = it->path();
        const fs::path to = target / from.filename();
        // status follows links, so a link to a folder is copied as a folder with its contents, not
        // as a link.
        const auto status = fs::status(from, ec);
        if (ec) return std::unexpected(ec);
        if (fs::is_directory(status)) {
            if (auto copied = copy_tree(from, to, ancestors); !copied) return copied;
        } else if (auto copied = foundation::copy_file_over(from, to); !copied) {
            return std::unexpected(copied.error());
        }
    }
    // A directory iterator that fails to open or advance becomes the end iterator, which ends the
    // loop as if the folder were finished. This check is what tells a failure from a complete
    // listing.
    if (ec) return std::unexpected(ec);
    // Leaving the folder takes it off the list, so two sibling links to the same folder are both
    // copied and only a true cycle is refused.
    ancestors.pop_back();
    return {};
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

// Adds or refreshes one entry and leaves the other marketplaces in the file as they are. Calling
// it again with the same name and folder changes nothing.
std::expected<void, AppError> register_with_claude(std::string_view name, const fs::path& folder) {
    auto path = known_marketplaces_path();
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    // Falls back to the folder as given when it cannot be resolved. The choice has to be made here
    // because the next call overwrites ec.
    const std::string location = foundation::utf8::display_path(ec ? folder : canonical);
    fs::create_directories(path->parent_path(), ec);
    if (ec) {
        return std::unexpected(
            error(model::ErrorCode::FilesystemError, fmt::format("Failed to create Claude plugins config dir {}: {}",
                                                                 path->parent_path().string(), ec.message())));
    }
    const std::string updated = foundation::time::to_json_millis(foundation::time::now());
    auto registry = read_json_object(*path);
    if (!registry) return std::unexpected(std::move(registry.error()));
    if (!registry->is_object())
        return std::unexpected(error(model::ErrorCode::InternalError, "known_marketplaces.json is not a JSON object"));

    const json source = {{"path", location}, {"source", "directory"}};
    const std::string key(name);
    // An entry that already holds this source and location, with some lastUpdated string, is left
    // alone, so the file is not rewritten and the old time stays. If lastUpdated is missing or not
    // a string, the entry is written again.
    if (auto it = registry->find(key); it != registry->end() && it->is_object()) {
        const auto& entry = *it;
        if (entry.contains("source") && entry["source"] == source && entry.contains("installLocation") &&
            entry["installLocation"].is_string() && entry["installLocation"] == location &&
            entry.contains("lastUpdated") && entry["lastUpdated"].is_string()) {
            log::debug(kTarget, "Marketplace '{}' already registered with Claude", name);
            return {};
        }
    }
    // The lookup inserts null for a new name, which then becomes an empty object. In an existing
    // entry only the three fields below are replaced, so other fields survive. An entry of another
    // type is refused before anything is written.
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

// Having nothing to remove is success: no registry file, a registry that is not an object, or no
// such name. Only an unresolved home folder or a failed write is returned as an error.
std::expected<void, AppError> unregister_with_claude(std::string_view name) {
    auto path = known_marketplaces_path();
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    if (!fs::exists(*path, ec)) return {};
    auto registry = read_json_object(*path);
    // An unreadable registry is logged and left untouched. Returning success lets
    // remove_project_marketplace go on and delete the folder.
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

// The result serves as both the marketplace's name in its manifest and its folder name under
// claude-projects, so removal has to be given this same name.
std::string project_marketplace_name(std::string_view scope, std::string_view project_name) {
    return fmt::format("vostrelle-{}-{}", projects::slugify(scope), projects::slugify(project_name));
}

std::expected<fs::path, AppError> project_marketplace_root(std::string_view name) {
    auto home = foundation::paths::vostrelle_dir();
    if (!home) return std::unexpected(error(model::ErrorCode::FilesystemError, home.error().message()));
    return *home / "claude-projects" / std::string(name);
}

// Reads the plugin variable of each package as a list separated by colons. "/a::rel:/b" gives "/a"
// and "/b": the empty item is skipped silently and the relative one with a warning. Entries keep
// the order in which they were first seen.
std::vector<PluginEntry> plugin_entries_from(std::span<const quarn::PackageEnvVar> vars) {
    std::vector<PluginEntry> entries;
    std::set<fs::path> taken;
    for (const auto& var : vars) {
        if (var.key != kPluginsVar) continue;
        std::string_view rest = var.value;
        for (bool more = true; more;) {
            const auto colon = rest.find(':');
            // Set before the item is examined, because the continue statements below jump straight
            // to the loop condition. The last item is still handled after more has become false.
            more = colon != std::string_view::npos;
            const std::string_view item = rest.substr(0, colon);
            if (more) rest.remove_prefix(colon + 1);
            if (item.empty()) continue;
            const fs::path path(item);
            if (!path.is_absolute()) {
                log::warn(kTarget, "Ignoring non-absolute {} entry from package '{}': {}", kPluginsVar,
                          var.package_name, item);
                continue;
            }
            std::error_code ec;
            // Resolving needs the folder to exist, so an entry whose folder is gone is dropped
            // with a warning and does not fail the others.
            fs::path canonical = fs::canonical(path, ec);
            if (ec) {
                log::warn(kTarget, "Skipping {} entry from package '{}' that cannot be canonicalized ({}): {}",
                          kPluginsVar, var.package_name, item, ec.message());
                continue;
            }
            // Compared by canonical path, so two spellings or links for one folder count once. The
            // first package to name it keeps the entry, and with it the description in the
            // manifest.
            if (!taken.insert(canonical).second) continue;
            entries.push_back({std::move(canonical), var.package_name});
        }
    }
    return entries;
}

// A failed collection stops here with its own error, unlike a single bad entry, which is only
// skipped.
std::expected<std::vector<PluginEntry>, AppError> collect_plugin_entries(const db::Project& project,
                                                                         const launch::EnvVarCollector& collect) {
    const auto specs = project.effective_package_ids();
    auto vars = collect(project.id, specs);
    if (!vars) return std::unexpected(std::move(vars.error()));
    return plugin_entries_from(*vars);
}

// Rebuilds the folder from nothing: clear it, copy each plugin, then write the manifest last, so
// that the manifest lists only plugins whose copy succeeded. A failure on the way leaves a partial
// folder, which the next call clears first.
std::expected<std::optional<fs::path>, AppError> write_marketplace_with_plugins(std::span<const PluginEntry> entries,
                                                                                const fs::path& root,
                                                                                std::string_view name) {
    std::error_code ec;
    // Whatever stands at the folder's name goes, a link that leads nowhere
    // included (remove_tree removes a link itself and takes nothing there as
    // done), so that it is never left to fail the folder's creation.
    ec = foundation::remove_tree(root);
    // Clearing comes before this check, so a project whose packages no longer ship plugins also
    // loses its old folder. A failed removal is only a warning here because no new content depends
    // on it.
    if (entries.empty()) {
        if (ec)
            log::warn(kTarget, "Failed to remove stale marketplace dir {}: {}", foundation::utf8::display_path(root),
                      ec.message());
        return std::nullopt;
    }
    // With plugins to write, a failed clearing is an error, since old files would otherwise mix
    // with the new copies.
    if (ec) {
        return std::unexpected(error(
            model::ErrorCode::FilesystemError,
            fmt::format("Failed to clear marketplace dir {}: {}", foundation::utf8::display_path(root), ec.message())));
    }
    const fs::path manifest_dir = root / ".claude-plugin";
    fs::create_directories(manifest_dir, ec);
    if (ec) {
        return std::unexpected(error(model::ErrorCode::FilesystemError,
                                     fmt::format("Failed to create Claude marketplace dir {}: {}",
                                                 foundation::utf8::display_path(manifest_dir), ec.message())));
    }
    std::set<std::string> taken;
    json plugins = json::array();
    for (const auto& entry : entries) {
        // Two packages may ship folders with the same name. Without distinct names the second copy
        // would land in the first one's folder.
        const std::string plugin = unique_name(base_plugin_name(entry), taken);
        const fs::path target = root / plugin;
        if (auto copied = copy_dir_recursive(entry.folder, target); !copied) {
            return std::unexpected(
                error(model::ErrorCode::FilesystemError,
                      fmt::format("Failed to copy plugin '{}' from {} to {}: {}", entry.package_name,
                                  foundation::utf8::display_path(entry.folder), foundation::utf8::display_path(target),
                                  copied.error().message())));
        }
        // The source is relative to the marketplace root, so it must match the folder name used
        // for the copy above.
        plugins.push_back({{"description", fmt::format("Claude Code plugin shipped with {}", entry.package_name)},
                           {"name", plugin},
                           {"source", fmt::format("./{}", plugin)}});
    }
    // The doubled braces make "owner" an object. With single braces the JSON library would build
    // an array of two strings.
    const json manifest = {{"name", name}, {"owner", {{"name", "Vostrelle"}}}, {"plugins", std::move(plugins)}};
    std::string text;
    // Package names end up in the descriptions, and dump throws on one that is not valid UTF-8.
    try {
        text = manifest.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(
            error(model::ErrorCode::InternalError, fmt::format("Failed to serialize marketplace.json: {}", e.what())));
    }
    const fs::path manifest_path = manifest_dir / "marketplace.json";
    // Read by Claude Code at any moment: replaced atomically, removing no
    // name but this write's own temporary.
    if (auto written = foundation::atomic_file::replace_file(manifest_path, text); !written) {
        return std::unexpected(
            error(model::ErrorCode::FilesystemError,
                  fmt::format("Failed to write marketplace.json at {}: {}",
                              foundation::utf8::display_path(manifest_path), written.error().code.message())));
    }
    log::info(kTarget, "Wrote Claude Code marketplace with {} plugin(s) to {}", entries.size(),
              foundation::utf8::display_path(manifest_path));
    return root;
}

std::expected<std::optional<fs::path>, AppError> write_project_marketplace(const db::Project& project,
                                                                           std::string_view scope,
                                                                           const launch::EnvVarCollector& collect) {
    const std::string name = project_marketplace_name(scope, project.name);
    // Entries are collected before the folder is touched, so when collecting fails the marketplace
    // from the last run stays in place.
    auto entries = collect_plugin_entries(project, collect);
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto root = project_marketplace_root(name);
    if (!root) return std::unexpected(std::move(root.error()));
    return write_marketplace_with_plugins(*entries, *root, name);
}

std::expected<void, AppError> remove_project_marketplace(std::string_view name) {
    // The registry entry goes first. If writing the registry fails, the folder is kept and the
    // entry still points to something that exists.
    if (auto unregistered = unregister_with_claude(name); !unregistered) return unregistered;
    auto root = project_marketplace_root(name);
    if (!root) return std::unexpected(std::move(root.error()));
    if (const auto ec = foundation::remove_tree(*root)) {
        return std::unexpected(
            error(model::ErrorCode::FilesystemError, fmt::format("Failed to remove marketplace dir {}: {}",
                                                                 foundation::utf8::display_path(*root), ec.message())));
    }
    return {};
}

std::expected<void, std::error_code> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    // Each top-level copy starts with an empty list, so earlier copies cannot cause a false cycle.
    std::vector<fs::path> ancestors;
    return copy_tree(source, target, ancestors);
}

}  // namespace vo::commands::claude_plugins
