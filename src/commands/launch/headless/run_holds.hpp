#pragma once
// What a run without a session holds of the package store. A hython run or a
// project script keeps, as a launch keeps for its Houdini, what its package
// files name for as long as its process runs: a record in the launch holds
// (in memory and in their file, so a restart of the application keeps it),
// keyed by the process, under an id of its own that is no session's.
//
//   auto pending = holds->hold_while_launching(project_id, {packages_dir});  // files written
//   const auto held = hold_run(holds.get(), "hython", pid, env["HOUDINI_PACKAGE_DIR"]);
//   pending = {};                        // the record holds from here
//   ... the process is waited for ...
//   release_run(holds.get(), held);      // once it is known to have ended

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::session {
class LaunchHolds;
}

namespace vo::commands::launch::headless {

// Records the child `pid` (started and not yet waited for) as holding what
// the package files of the folders of `houdini_package_dir` name, and the
// paths of `more`. Returns the record's id, "<kind>-<uuid>", or none when
// nothing was recorded (no holds, or the child has already ended).
[[nodiscard]] std::optional<std::string> hold_run(session::LaunchHolds* holds, std::string_view kind, pid_t pid,
                                                  std::string_view houdini_package_dir,
                                                  std::vector<std::string> more = {});

// Drops the record `held` once its process has been waited for.
void release_run(session::LaunchHolds* holds, const std::optional<std::string>& held);

}  // namespace vo::commands::launch::headless
