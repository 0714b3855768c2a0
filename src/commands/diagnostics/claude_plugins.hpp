#pragma once
// Claude Code's list of plug-in marketplaces (~/.claude/plugins/
// known_marketplaces.json): adding a local folder under a name and taking a
// name out again, keeping every other entry and key as it was.

#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace vo::commands::claude_plugins {

using model::AppError;

// ~/.claude/plugins/known_marketplaces.json.
[[nodiscard]] std::expected<std::filesystem::path, AppError> known_marketplaces_path();

// Records `folder` (canonical when possible) as the directory source of the
// marketplace `name`; an entry that already says so is left as it is.
[[nodiscard]] std::expected<void, AppError> register_with_claude(std::string_view name,
                                                                 const std::filesystem::path& folder);

// Removes the entry `name`; a missing or unparsable file counts as done.
[[nodiscard]] std::expected<void, AppError> unregister_with_claude(std::string_view name);

}  // namespace vo::commands::claude_plugins
