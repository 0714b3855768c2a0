#pragma once
// The launch area's rows (the UI's launch_project and its remote twin) and
// the managed state every launch shares: the dev-launch gate and the
// relauncher that restarts a session's Houdini through the same launch.

#include "commands/launch/sequence.hpp"
#include "commands/table/command_table.hpp"
#include "commands/table/managed_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vo::commands::launch {

void register_launch_commands(table::CommandTable& t);

// The launch's view of the application; fails when start-up registered no
// event channel or session registry.
[[nodiscard]] std::expected<LaunchServices, model::AppError> launch_services(const table::ManagedState& state);

// Registers DevLaunchGate and the sessions' HoudiniRelauncher; `state` must
// outlive every launch.
void manage_launch_state(table::ManagedState& state);

// The remote API's profiler: "nsys"/"nsight" and "vtune" (any case, blanks
// around ignored) are the built-ins; any other name is a custom wrapper run
// as given. No profiler name means no profiler, whatever the arguments.
[[nodiscard]] std::optional<ProfilerSpec> build_profiler_spec(const std::optional<std::string>& profiler,
                                                              const std::optional<std::vector<std::string>>& args);

}  // namespace vo::commands::launch
