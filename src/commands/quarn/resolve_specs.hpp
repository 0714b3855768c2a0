#pragma once
// Turns package specs into packages on this machine. For a target naming a
// project, each spec becomes its linked dev folder or exactly the version the
// project's manifest pins (`ProjectPinner`), from the store or fetched: never
// another version. Otherwise a linked dev folder or an installed version
// first, else the version (or the highest published one for none or
// "latest") fetched from the registries and installed into the content
// store. The registries are asked through the run's record (a call without a
// project is a run of its own), so one that gave no answer is not asked
// again. A spec that cannot be resolved is logged and left out; it never
// fails the whole call.

#include "commands/quarn/package_run.hpp"
#include "commands/quarn/resolver.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vo::commands::quarn {

// The resolved packages in the order of `specs`. Fails only when the content
// store cannot be opened. Blocks on the network and the disk. A target naming
// a project is read as a launch of it would resolve it now (a team project
// with the member's draft).
[[nodiscard]] std::expected<std::vector<ResolvedPackage>, model::AppError> resolve_specs(
    std::span<const std::string> specs, const std::optional<std::string>& target_id);
// The same for one run's project, with the run's pins.
[[nodiscard]] std::expected<std::vector<ResolvedPackage>, model::AppError> resolve_specs(
    std::span<const std::string> specs, PackageRun& run);

}  // namespace vo::commands::quarn
