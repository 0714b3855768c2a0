#pragma once
// The assistant plug-in: a local Claude Code marketplace in ~/.vostrelle with
// one plug-in whose MCP server (the companion executable shipped beside this
// program) drives the application through the remote control API, the token
// file that server reads, the marketplace's registration with Claude Code and
// the plug-in's switch in Claude Code's settings. `reconcile` makes all of it
// follow the `claude_mcp_plugin` setting.

#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace vo::commands::claude_mcp {

using model::AppError;

inline constexpr std::string_view kPluginName = "vostrelle-desktop";
inline constexpr std::string_view kPluginKey = "vostrelle-desktop@vostrelle-desktop";
inline constexpr std::string_view kMcpExecutable = "vostrelle-desktop-mcp";

// ~/.vostrelle/claude-desktop, its plug-in folder, and ~/.vostrelle/remote-api-token.
[[nodiscard]] std::expected<std::filesystem::path, AppError> marketplace_root();
[[nodiscard]] std::expected<std::filesystem::path, AppError> plugin_dir();
[[nodiscard]] std::expected<std::filesystem::path, AppError> token_file();

// Writes the stored remote API token (made on first use) to the token file:
// no line end, owner-only from the first byte, replaced atomically.
[[nodiscard]] std::expected<void, AppError> sync_token_file();

// ~/.claude is a folder, or a regular file named "claude" sits in a PATH entry.
[[nodiscard]] bool claude_code_detected();

// Sets or removes the plug-in's key in ~/.claude/settings.json's
// "enabledPlugins". A document that does not parse as a JSON object is never
// rewritten; an unchanged document is not written at all.
[[nodiscard]] std::expected<void, AppError> set_enabled_plugin(bool enabled);

// The plug-in manifest, the MCP declaration and the skills' files.
[[nodiscard]] std::expected<void, AppError> write_plugin_files(const std::filesystem::path& mcp_executable,
                                                               const std::filesystem::path& token_path);
[[nodiscard]] std::expected<void, AppError> write_marketplace_manifest();

// Installs or removes the plug-in to match the setting; does nothing when
// Claude Code is absent. Never fails: problems are logged. The MCP executable
// is looked for beside `program` (the running executable by default).
void reconcile();
void reconcile_for_program(const std::filesystem::path& program);

// One file of a skill, written to plugin_dir()/skills/<skill>/<path>.
struct SkillFile {
    std::string_view skill;
    std::string_view path;
    std::string_view text;
};
[[nodiscard]] std::span<const SkillFile> skill_files();

}  // namespace vo::commands::claude_mcp
