#pragma once
// Which SideFX build to download for a project's Houdini version when none
// installed matches: a series ("20.5") or a major version ("20") takes the
// newest production (gold) build; an exact build ("20.5.370") takes that
// build, daily or not. A failed choice becomes the error the user sees, with
// the series' builds attached so the UI can offer them.
//
//   auto outcome = find_target_build(builds, project.houdini_version);
//   auto* found = std::get_if<BuildLookupOutcome::Found>(&outcome.value);
//   if (!found) return std::unexpected(build_lookup_error(project.houdini_version, outcome));

#include "api/records/sidefx.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vo::commands::launch {

struct BuildLookupOutcome {
    struct Found {
        std::string series;
        api::SideFxBuild build;
    };
    struct SeriesNotFound {
        std::string version_key;
        std::vector<std::string> series;  // every listed series, in byte order
    };
    struct BuildNotListed {
        std::string requested_build;
        std::string series;
        std::vector<api::SideFxBuild> builds;  // sorted
    };
    struct NoGoldBuilds {
        std::string series;
        std::vector<api::SideFxBuild> builds;  // sorted, possibly empty
    };
    std::variant<Found, SeriesNotFound, BuildNotListed, NoGoldBuilds> value;
};

// Pure: never fails and never calls the network.
[[nodiscard]] BuildLookupOutcome find_target_build(const api::SideFxBuildsResponse& response,
                                                   std::string_view requested_version);

// The houdini_error for an outcome that is not Found (internal_error for one that is).
[[nodiscard]] model::AppError build_lookup_error(std::string_view requested_version, const BuildLookupOutcome& outcome);

// Newest first by build number (numerically, "370.2" after "370"'s newer
// sibling), gold before daily before other kinds; otherwise as listed.
[[nodiscard]] std::vector<api::SideFxBuild> sorted_builds(std::vector<api::SideFxBuild> builds);

// (major, minor) of "370" or "370.2"; an unreadable part counts as 0.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> build_sort_key(std::string_view build);

}  // namespace vo::commands::launch
