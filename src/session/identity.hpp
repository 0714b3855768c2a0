#pragma once
// What the process table says about given process ids, and the rule that
// tells the session's own Houdini from a program that got its process id
// later.

#include "foundation/text/time.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vo::session::identity {

struct ProcInfo {
    std::string name;                                       // lossy UTF-8
    std::optional<std::string> exe;                         // the executable as the kernel names it, lossy UTF-8
    std::optional<foundation::time::Timestamp> started_at;  // when the process started (to about a second)
    std::vector<std::string> args;                          // its command line after the program, lossy UTF-8
};

using Snapshot = std::map<std::uint32_t, ProcInfo>;

// The processes among `pids` that exist now; asks about those ids only and
// nothing at all for an empty list. Never fails: a process that cannot be
// read is missing from the map, and so is one that has ended but is not yet
// reaped (a zombie).
[[nodiscard]] Snapshot probe(const std::vector<std::uint32_t>& pids);

// How a session's recorded executable is matched with a process's. A macOS
// bundle's program is the process itself, so the path must be the same. A
// Linux Houdini is started through a wrapper script that execs another
// program of its install, often through a link to the install, and a
// running one outlives an upgrade that removes its files; so there any
// program of the same install counts.
enum class ExeRule { ExactPath, SameInstall };

// The host's rule: ExactPath on macOS, SameInstall elsewhere.
[[nodiscard]] ExeRule host_exe_rule();

// How far a start time read from /proc may lie before the true one: it is
// counted in clock ticks from a boot time given in whole seconds.
inline constexpr std::chrono::seconds kStartSlack{2};

// Whether `proc` runs the program recorded as `exe_path` under `rule`. Under
// SameInstall: the process's executable lies in the install of `exe_path`
// (paths compared with their links resolved, a removed file's " (deleted)"
// tolerated), or its command line names a program of that install: a
// wrapper script still running under its interpreter, or the profiler the
// launch started Houdini under. Any program may name a file of the install
// (an editor, a viewer), so the command line counts only for a process that
// started no earlier than the launch (`launched_at`); with no launch time or
// no start time it does not count.
[[nodiscard]] bool runs_program_of(const std::string& exe_path, const ProcInfo& proc, ExeRule rule,
                                   std::optional<foundation::time::Timestamp> launched_at);

// Whether the process `pid` runs as this program's own user (its real user
// id is ours). False when it cannot be read.
[[nodiscard]] bool runs_as_this_user(std::uint32_t pid);

// The program the process `pid` runs when it is one of the install of
// `exe_path` (links resolved, " (deleted)" dropped); none otherwise. What a
// launched Houdini really runs behind its wrapper.
[[nodiscard]] std::optional<std::string> install_program(const std::string& exe_path, std::uint32_t pid);

}  // namespace vo::session::identity
