#pragma once
// What a run without a session holds of the package store. A hython run or a
// project script keeps, as a launch keeps for its Houdini, what its package
// files name for as long as its process runs: a record in the launch holds
// (in memory and in their file, so a restart of the application keeps it),
// keyed by the process, under an id of its own that is no session's.
//
//   RunHold hold(holds, project_id, packages_dir);      // the project's files are written
//   if (auto read = hold.read(steps, "hython", env["HOUDINI_PACKAGE_DIR"]); !read) ... refuse
//   auto child = spawn(...);
//   hold.started(child->pid());                         // the record holds from here
//   ... the process is waited for ...
//   hold.ended();                                        // once it is known to have ended
//
// What the process will hold is read before it starts, so a read that fails
// refuses the run before anything runs; after the start only the record is
// written, which never throws. A record that cannot be kept leaves the run's
// hold on its project's package folder in place until the process is known
// to have ended. A hold dropped without `ended` keeps its record: the launch
// holds let it go once its process is known to have ended.

#include "commands/launch/sequence.hpp"
#include "session/launch_holds.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch::headless {

class RunHold {
public:
    // Holds nothing.
    RunHold() = default;
    // From now on what the package files in `packages_dir` name is held,
    // whenever asked, until the run's own record holds it. Without `holds`
    // the run holds nothing.
    RunHold(std::shared_ptr<session::LaunchHolds> holds, std::string project_id, std::filesystem::path packages_dir);
    RunHold(RunHold&&) noexcept = default;
    RunHold& operator=(RunHold&&) noexcept = default;
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;
    ~RunHold() = default;

    // Before the process starts: what it will hold, the paths the package
    // files of the folders of `houdini_package_dir` name and `more`, under a
    // record id "<kind>-<uuid>". Why not, when that cannot be read.
    [[nodiscard]] std::expected<void, std::string> read(const PackageSteps& steps, std::string_view kind,
                                                        std::string_view houdini_package_dir,
                                                        std::vector<std::string> more = {});
    // The process `pid` started and is not yet waited for: its record holds
    // from here.
    void started(pid_t pid) noexcept;
    // The process is known to have ended: nothing of it is held any more.
    void ended() noexcept;

private:
    std::shared_ptr<session::LaunchHolds> holds_;
    session::LaunchHolds::Pending launching_;
    std::optional<session::LaunchHold> record_;  // read, then kept until its process ends
    bool recorded_ = false;
};

}  // namespace vo::commands::launch::headless
