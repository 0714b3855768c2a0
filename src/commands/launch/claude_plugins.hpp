#pragma once
// Claude Code plug-in marketplaces. A project's packages may ship Claude Code
// plug-ins, each a folder named in their runtime variable VO_CLAUDE_PLUGINS;
// a preparation copies them into a per-project marketplace under
// ~/.vostrelle/claude-projects and may register it in Claude Code's list of
// marketplaces (~/.claude/plugins/known_marketplaces.json). Registration keeps
// every other entry and key of that list as it was.
//
//   const auto name = project_marketplace_name(scope, project.name);
//   auto root = write_project_marketplace(project, scope, package_env_var_collector(run, quarn::SubstituteRoot::Yes));
//   if (root && *root) (void)register_with_claude(name, **root);
//   else if (root) (void)unregister_with_claude(name);

#include "commands/launch/required_vars.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::claude_plugins {

using model::AppError;

// The runtime variable whose path list names a package's plug-in folders.
inline constexpr std::string_view kPluginsVar = "VO_CLAUDE_PLUGINS";

// ~/.claude/plugins/known_marketplaces.json.
[[nodiscard]] std::expected<std::filesystem::path, AppError> known_marketplaces_path();

// Records `folder` (canonical when possible) as the directory source of the
// marketplace `name`; an entry that already says so is left as it is.
[[nodiscard]] std::expected<void, AppError> register_with_claude(std::string_view name,
                                                                 const std::filesystem::path& folder);

// Removes the entry `name`; a missing or unparsable file counts as done.
[[nodiscard]] std::expected<void, AppError> unregister_with_claude(std::string_view name);

// One plug-in folder (absolute, canonical) and the package that declared it.
struct PluginEntry {
    std::filesystem::path folder;
    std::string package_name;
    friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

// "vostrelle-{scope slug}-{name slug}".
[[nodiscard]] std::string project_marketplace_name(std::string_view scope, std::string_view project_name);

// ~/.vostrelle/claude-projects/{name}.
[[nodiscard]] std::expected<std::filesystem::path, AppError> project_marketplace_root(std::string_view name);

// The plug-in folders the variables name, in order, each folder once (the
// first package to name it keeps it). Relative and unresolvable paths are
// logged and skipped.
[[nodiscard]] std::vector<PluginEntry> plugin_entries_from(std::span<const quarn::PackageEnvVar> vars);

// The plug-in folders of the project's effective packages.
[[nodiscard]] std::expected<std::vector<PluginEntry>, AppError> collect_plugin_entries(
    const db::Project& project, const launch::EnvVarCollector& collect);

// Rebuilds the marketplace at `root` from scratch: its manifest
// .claude-plugin/marketplace.json and a copy of each plug-in folder. Without
// entries the folder is removed and nothing is returned.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, AppError> write_marketplace_with_plugins(
    std::span<const PluginEntry> entries, const std::filesystem::path& root, std::string_view name);

// Collects the project's plug-ins and writes (or removes) its marketplace.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, AppError> write_project_marketplace(
    const db::Project& project, std::string_view scope, const launch::EnvVarCollector& collect);

// Unregisters the marketplace and deletes its folder (a deleted project's).
[[nodiscard]] std::expected<void, AppError> remove_project_marketplace(std::string_view name);

// Copies a folder tree, following links. A link back into a folder being
// copied is an error rather than an endless copy.
[[nodiscard]] std::expected<void, std::error_code> copy_dir_recursive(const std::filesystem::path& source,
                                                                      const std::filesystem::path& target);

}  // namespace vo::commands::claude_plugins
