#pragma once
// The platform this program runs on, in one place: Houdini discovery and
// installs, the builds service's platform, new projects, the launch activity
// report and the managed-install records all follow it.
//
//   if (model::host_platform() == model::project::Platform::Linux) ...
//
// It is the build target's platform. VO_HOST_PLATFORM ("macos" or "linux")
// names another one, and set_host_platform replaces it inside one process:
// both exist so that the macOS layer keeps being exercised (through its
// stand-ins) on a Linux build machine.

#include "model/project_settings.hpp"

#include <optional>

namespace vo::model {

[[nodiscard]] project::Platform host_platform();

// nullopt goes back to the build target's platform (or VO_HOST_PLATFORM).
void set_host_platform(std::optional<project::Platform> platform);

}  // namespace vo::model
