#pragma once
// The platform this program runs on, in one place: Houdini discovery and
// installs, the builds service's platform, new projects, the launch activity
// report and the managed-install records all follow it.
//
//   if (model::host_platform() == model::project::Platform::Linux) ...
//
// It is the build target's platform. VO_HOST_PLATFORM ("macos" or "linux")
// names another one: the seam through which the macOS layer keeps being
// exercised (with its stand-ins) on a Linux build machine. Read at each call,
// so a test's environment decides it.

#include "model/project_settings.hpp"

namespace vo::model {

[[nodiscard]] project::Platform host_platform();

}  // namespace vo::model
