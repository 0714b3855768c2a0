#pragma once
// The dev-build rows (build, snapshot, profile) and the managed state they
// share: the build buffer, and the build hooks a dev launch runs first.

#include "commands/launch/dev_build/console.hpp"
#include "commands/table/command_table.hpp"
#include "commands/table/managed_state.hpp"

namespace vo::commands::launch::dev_build {

void register_dev_build_commands(table::CommandTable& t);

// The application's event channel and build buffer, whichever of them
// start-up registered.
[[nodiscard]] DevBuildChannel channel_of(const table::ManagedState& state);

// Registers the DevBuildBuffer and the launch's DevBuildHooks (the project's
// stored profile, then the build); `state` must outlive every launch.
void manage_dev_build_state(table::ManagedState& state);

}  // namespace vo::commands::launch::dev_build
