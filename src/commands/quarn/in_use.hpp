#pragma once
// Which installed versions a running Houdini may be reading. Houdini takes a
// package's files from the paths its package files name, for as long as it
// runs; Linux deletes a folder in use without a word, so the package manager
// asks here before it removes a version.
//
//   if (auto holder = live_session_using(registry, store_folder)) ... refuse
//
// A live session is any the registry holds that has not exited or crashed.
// A session the launch started holds what the package files named when its
// Houdini was started (recorded on the session), whatever its project's files
// say since. A session without that record (adopted, or found again after a
// restart of the application) holds what its package files name now: those
// of its project's packages folder
// (<projects dir>/<project id>/.quarn/packages/*.json) and of its staged copy
// (<vostrelle dir>/session-staging/<session id>/packages/*.json).

#include "session/registry.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::quarn {

// Whether a string value of the package file `doc` (never a key) names a path
// inside `folder` or the folder itself. A value may hold several paths joined
// by the system's list separator; relative paths name nothing. Paths are
// compared whole component by component, both as written and with links
// resolved, so "tool@1.0" never matches "tool@1.0.1".
[[nodiscard]] bool package_file_points_into(const nlohmann::json& doc, const std::filesystem::path& folder);

// The absolute paths the "*.json" package files of the folders of a
// HOUDINI_PACKAGE_DIR value name, as a launch records them for its session.
// A folder or file that cannot be read names nothing.
[[nodiscard]] std::vector<std::string> paths_named_by_package_dirs(std::string_view houdini_package_dir);

// The id of the first live session that holds a path inside `folder`.
[[nodiscard]] std::optional<std::string> live_session_using(const session::SessionRegistry& sessions,
                                                            const std::filesystem::path& folder);

}  // namespace vo::commands::quarn
