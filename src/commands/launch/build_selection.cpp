/*
 * Picks one build from SideFX's listing for a requested Houdini version, and turns a failed pick
 * into an error message. The version is cut at its dots: the first two parts choose the series,
 * and whatever follows chooses the build within it. The outcome carries copies of the builds, so
 * it does not depend on the response staying alive. The functions share no state.
 */
#include "commands/launch/build_selection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace vo::commands::launch {

using model::AppError;
using model::ErrorCode;

namespace {

// The result has at least one part, which lets callers read parts[0] unchecked. Empty text gives
// one empty part, and "20." gives "20" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// The whole part must be a number that fits 32 bits. "370" and "+370" give 370, while "", "37a"
// and "4294967296" give 0.
std::uint32_t read_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

int release_rank(std::string_view release) {
    if (release == "gold") return 0;
    if (release == "daily") return 1;
    return 2;
}

// "20.5.370" gives "20.5". With fewer than three parts the text is already a series or a major
// version and stays as it is.
std::string version_key(std::string_view requested, const std::vector<std::string_view>& parts) {
    if (parts.size() < 3) return std::string(requested);
    return fmt::format("{}.{}", parts[0], parts[1]);
}

AppError unavailable(std::string message, std::string_view requested, const std::string& series,
                     const std::vector<api::SideFxBuild>& builds) {
    return AppError::houdini(std::move(message))
        .with_details(model::HoudiniBuildUnavailable{std::string(requested), series, api::to_error_json(builds)});
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> build_sort_key(std::string_view build) {
    const auto parts = split_dots(build);
    // Parts after the second are ignored, so "370.2.9" and "370.2" share the key {370, 2}.
    return {read_part(parts[0]), parts.size() > 1 ? read_part(parts[1]) : 0};
}

std::vector<api::SideFxBuild> sorted_builds(std::vector<api::SideFxBuild> builds) {
    // "370.2" goes before "370" because {370, 2} is greater than {370, 0}. The release breaks ties
    // between equal keys, and the stable sort keeps the listed order for what is still equal.
    std::ranges::stable_sort(builds, [](const api::SideFxBuild& a, const api::SideFxBuild& b) {
        const auto ka = build_sort_key(a.build);
        const auto kb = build_sort_key(b.build);
        if (ka != kb) return ka > kb;
        return release_rank(a.release) < release_rank(b.release);
    });
    return builds;
}

BuildLookupOutcome find_target_build(const api::SideFxBuildsResponse& response, std::string_view requested_version) {
    const auto parts = split_dots(requested_version);
    const auto key = version_key(requested_version, parts);

    // The response's map is already in byte order, so "20.10" comes before "20.5".
    auto series = response.versions.find(key);
    if (series == response.versions.end()) {
        // Reached when no series has exactly this name, as with "20". The added dot keeps "2" from
        // matching "20.5".
        const auto prefix = key + ".";
        series =
            std::ranges::find_if(response.versions, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }
    if (series == response.versions.end()) {
        std::vector<std::string> listed;
        for (const auto& [name, group] : response.versions) listed.push_back(name);
        return {BuildLookupOutcome::SeriesNotFound{key, std::move(listed)}};
    }
    const auto& [series_key, group] = *series;
    auto sorted = sorted_builds(group.builds);

    if (parts.size() < 3) {
        // Daily builds are never picked for a version without a build part.
        const auto gold = std::ranges::find_if(sorted, [](const auto& b) { return b.release == "gold"; });
        if (gold == sorted.end()) return {BuildLookupOutcome::NoGoldBuilds{series_key, std::move(sorted)}};
        return {BuildLookupOutcome::Found{series_key, *gold}};
    }

    const auto requested_build = fmt::format("{}", fmt::join(parts.begin() + 2, parts.end(), "."));
    auto listed = std::ranges::find_if(group.builds, [&](const auto& b) { return b.build == requested_build; });
    // When "370.2" is not listed, its first part "370" is tried. For a three-part version both
    // searches look for the same text.
    if (listed == group.builds.end())
        listed = std::ranges::find_if(group.builds, [&](const auto& b) { return b.build == parts[2]; });
    if (listed == group.builds.end())
        return {BuildLookupOutcome::BuildNotListed{requested_build, series_key, std::move(sorted)}};
    return {BuildLookupOutcome::Found{series_key, *listed}};
}

// The two outcomes that know their series attach its builds to the error. An unknown series has
// none to offer, so its message names the listed series instead.
AppError build_lookup_error(std::string_view requested_version, const BuildLookupOutcome& outcome) {
    using O = BuildLookupOutcome;
    if (const auto* missing = std::get_if<O::SeriesNotFound>(&outcome.value)) {
        const auto listed =
            missing->series.empty() ? std::string("<none>") : fmt::format("{}", fmt::join(missing->series, ", "));
        return AppError::houdini(fmt::format("SideFX has no builds listed for Houdini {} (available series: {})",
                                             missing->version_key, listed));
    }
    if (const auto* gone = std::get_if<O::BuildNotListed>(&outcome.value)) {
        return unavailable(
            fmt::format("Houdini {} build {} is no longer available from SideFX", gone->series, gone->requested_build),
            requested_version, gone->series, gone->builds);
    }
    if (const auto* daily = std::get_if<O::NoGoldBuilds>(&outcome.value)) {
        return unavailable(
            fmt::format("Houdini {} has no production (gold) builds; pick a specific daily build", daily->series),
            requested_version, daily->series, daily->builds);
    }
    return AppError(ErrorCode::InternalError, "build_lookup_error called on Found outcome");
}

}  // namespace vo::commands::launch
