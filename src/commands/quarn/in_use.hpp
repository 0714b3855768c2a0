#pragma once
// Which installed versions a running Houdini may be reading. Houdini takes a
// package's files from the paths its package files name, for as long as it
// runs; Linux deletes a folder in use without a word, so the package manager
// asks here before it removes a version.
//
//   if (auto holder = live_session_using(hub, store_folder)) ... refuse
//
// Holders, any of which keeps a version:
// - A Houdini the launch started holds what the package files named when it
//   was started, whatever its project's files say since, for as long as that
//   very process runs: recorded on its session and in the launch holds, which
//   outlive a restart of the application whether or not the session reached
//   sessions.json.
// - Any other live session of the registry (not exited or crashed: adopted,
//   or found again after a restart without a launch record) holds what its
//   package files name now: those of its project's packages folder
//   (<projects dir>/<project id>/.quarn/packages/*.json) and of its staged
//   copy (<vostrelle dir>/session-staging/<session id>/packages/*.json).
// - A launch under way holds what its project's package folder names now,
//   from the moment it writes it until its Houdini has a record of its own.
// - A hython run or a project script holds what its package files named, as
//   a launched Houdini does, for as long as its process runs: kept in the
//   launch holds under an id of its own, with no session.

#include "session/hub.hpp"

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
// A folder or file that cannot be read names nothing; an entry that is no
// regular file or is larger than the text bound is skipped with a warning
// that names it and says why, never waited on or read whole.
[[nodiscard]] std::vector<std::string> paths_named_by_package_dirs(std::string_view houdini_package_dir);

// The first holder of a path inside `folder`, in words for the log
// ("session <id>", "the launch of project <id>"); none when nothing holds it.
[[nodiscard]] std::optional<std::string> live_session_using(const session::SessionHub& hub,
                                                            const std::filesystem::path& folder);

}  // namespace vo::commands::quarn
