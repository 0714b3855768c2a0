#pragma once
// What Linux's process table says about one process in /proc/<pid>/stat: its
// name, state, parent and start. The name (field 2) is set by the process and
// may hold spaces and parentheses, so the fields after it are found from the
// last ')'.

#include "foundation/text/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vo::foundation::process {

struct ProcStat {
    std::string name;               // field 2, without its parentheses
    char state = '?';               // field 3: 'R', 'S', 'Z', …
    std::uint32_t parent = 0;       // field 4
    std::uint64_t start_ticks = 0;  // field 22: clock ticks after boot

    // A zombie (ended, not yet reaped) or a dead process has ended, whatever
    // its entry still says.
    [[nodiscard]] bool has_ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// One stat line; none when it does not have the fields up to the start time.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view line);

// /proc/<pid>/stat read now; none when the process is gone or unreadable.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(std::uint32_t pid);

// When the process started, to about a clock tick on top of a boot time in
// whole seconds; none when the boot time cannot be read.
[[nodiscard]] std::optional<time::Timestamp> started_at(const ProcStat& stat);

}  // namespace vo::foundation::process
