#pragma once
// What the process table says about given process ids: enough to tell the
// session's own Houdini from a program that got its process id later.

#include "foundation/text/time.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vo::session::identity {

struct ProcInfo {
    std::string name;                                       // lossy UTF-8
    std::optional<std::string> exe;                         // absolute path of the executable, lossy UTF-8
    std::optional<foundation::time::Timestamp> started_at;  // when the process started (to about a second)
};

using Snapshot = std::map<std::uint32_t, ProcInfo>;

// The processes among `pids` that exist now; asks about those ids only and
// nothing at all for an empty list. Never fails: a process that cannot be
// read is missing from the map, and so is one that has ended but is not yet
// reaped (a zombie).
[[nodiscard]] Snapshot probe(const std::vector<std::uint32_t>& pids);

}  // namespace vo::session::identity
