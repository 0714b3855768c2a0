#pragma once
// The user's settings: text values under fixed keys of the database's `meta`
// table, read and written through a connection of their own per call so a
// value written by one call is what the next call reads. Launch at login is
// the one setting kept outside the database (an XDG autostart entry).

#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::settings {

using model::AppError;

// Keys of the settings kept in `meta`.
inline constexpr std::string_view kRemoteApiEnabled = "remote_api_enabled";
inline constexpr std::string_view kRemoteApiToken = "remote_api_token";
inline constexpr std::string_view kRemoteSessionCompat = "remote_session_compat";
inline constexpr std::string_view kClaudePluginsDiscovery = "claude_plugins_discovery";
inline constexpr std::string_view kClaudeMcpPlugin = "claude_mcp_plugin";
inline constexpr std::string_view kHoudiniSearchPaths = "houdini_search_paths";

// Exactly "true" is true, any other stored text false; an absent key, or a
// database that cannot be opened or read (logged), gives `default_value`.
[[nodiscard]] bool read_bool_setting(std::string_view key, bool default_value);

// The remote control API's bearer token: 64 lower-case hex characters, made
// and stored on first use. Concurrent first uses all get the one stored token.
// The value is never logged.
[[nodiscard]] std::expected<std::string, AppError> remote_api_token();

// Replaces the token with a fresh one and returns it.
[[nodiscard]] std::expected<std::string, AppError> regenerate_remote_api_token();

// The extra folders searched for Houdini installations, in stored order; empty
// when unset, unreadable or malformed (the last logged).
[[nodiscard]] std::vector<std::string> houdini_search_paths();

// Launch at login, through the XDG autostart entry of this program.
[[nodiscard]] std::expected<bool, AppError> get_autostart();
[[nodiscard]] std::expected<void, AppError> set_autostart(bool enabled);

[[nodiscard]] std::expected<void, AppError> set_remote_session_compat(bool enabled);
[[nodiscard]] std::expected<void, AppError> set_claude_plugins_discovery(bool enabled);

// Stores "true" or "false" under `key`.
[[nodiscard]] std::expected<void, AppError> set_bool_setting(std::string_view key, bool enabled);

// A fresh token: two random version 4 UUIDs' hex digits, one after the other.
[[nodiscard]] std::string new_remote_api_token();

}  // namespace vo::commands::settings
