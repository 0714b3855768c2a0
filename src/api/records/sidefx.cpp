/*
 * Reads Houdini build listings and download links, writes the listings back out for the UI and for
 * error details, and shapes and paces progress reports. A listing nests as response, version
 * groups and builds, and both readers and writers descend it one level per function. For progress,
 * downloading() computes the percentage and write_json emits the event, while ProgressThrottle
 * separately decides whether a report is due.
 */
#include "api/records/sidefx.hpp"

#include "api/records/json_write.hpp"

#include <fmt/format.h>

namespace vo::api {

namespace json = foundation::json;

json::Result<void> read_json(const json::Value& v, SideFxBuild& out) {
    return json::read_struct(v, "SideFxBuild",
                             {
                                 json::field("build", out.build),
                                 json::field("date", out.date),
                                 json::field("release", out.release),
                                 json::field("status", out.status),
                             });
}

json::Result<void> read_json(const json::Value& v, SideFxVersionGroup& out) {
    return json::read_struct(v, "SideFxVersionGroup",
                             {
                                 json::field("pythonVersion", out.python_version),
                                 json::field("builds", out.builds),
                             });
}

json::Result<void> read_json(const json::Value& v, SideFxBuildsResponse& out) {
    return json::read_struct(v, "SideFxBuildsResponse",
                             {
                                 json::field("versions", out.versions),
                                 json::field("platform", out.platform),
                                 json::field("cachedAt", out.cached_at),
                             });
}

json::Result<void> read_json(const json::Value& v, SideFxDownloadInfo& out) {
    return json::read_struct(v, "SideFxDownloadInfo",
                             {
                                 json::field("download_url", out.download_url),
                                 json::field("filename", out.filename),
                                 json::field("hash", out.hash),
                                 json::field("size", out.size),
                                 json::field("pdb_download_url", out.pdb_download_url),
                             });
}

nlohmann::ordered_json to_json(const SideFxBuild& build) {
    return {{"build", build.build}, {"date", build.date}, {"release", build.release}, {"status", build.status}};
}

nlohmann::ordered_json to_json(const SideFxVersionGroup& group) {
    nlohmann::ordered_json builds = nlohmann::ordered_json::array();
    for (const auto& b : group.builds) builds.push_back(to_json(b));
    return {{"pythonVersion", detail::or_null(group.python_version)}, {"builds", std::move(builds)}};
}

// Starting from object() makes an empty listing {} rather than null. The series come from a
// std::map, so they are written in string order, where "9.5" follows "20.5".
nlohmann::ordered_json to_json(const SideFxBuildsResponse& response) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::object();
    for (const auto& [key, group] : response.versions) versions[key] = to_json(group);
    return {{"versions", std::move(versions)}, {"platform", response.platform}, {"cachedAt", response.cached_at}};
}

// Same four keys as to_json, but as plain nlohmann::json, the type the error details hold.
nlohmann::json to_error_json(const SideFxBuild& build) {
    return {{"build", build.build}, {"date", build.date}, {"release", build.release}, {"status", build.status}};
}

std::vector<nlohmann::json> to_error_json(const std::vector<SideFxBuild>& builds) {
    std::vector<nlohmann::json> out;
    out.reserve(builds.size());
    for (const auto& b : builds) out.push_back(to_error_json(b));
    return out;
}

// Doubled braces are fmt's escape for literal ones; the four single pairs take the values.
std::string debug_string(const SideFxBuild& build) {
    return fmt::format(R"(SideFxBuild {{ build: "{}", date: "{}", release: "{}", status: "{}" }})", build.build,
                       build.date, build.release, build.status);
}

double SideFxProgressEvent::percent(std::uint64_t received, std::uint64_t total) {
    // Zero divided by zero would give NaN, which nlohmann writes as null instead of a number.
    if (total == 0) return 0.0;
    // Converted before dividing, since integer division would lose the fraction: 50 of 200 gives
    // 25.0, not 0.
    return static_cast<double>(received) / static_cast<double>(total) * 100.0;
}

SideFxProgressEvent SideFxProgressEvent::downloading(std::string download_id, std::uint64_t received,
                                                     std::uint64_t total, std::optional<std::string> message) {
    // The values are matched to members by position, so this line must follow the struct's
    // declaration order.
    return {std::move(download_id), "downloading", percent(received, total), received, total, std::move(message)};
}

// Replaces whatever `out` held before.
void SideFxProgressEvent::write_json(nlohmann::ordered_json& out) const {
    out = {{"downloadId", download_id},
           {"phase", phase},
           {"progress", progress},
           {"bytesDownloaded", bytes_downloaded},
           {"totalBytes", total_bytes}};
    if (message) out["message"] = *message;
}

bool ProgressThrottle::ready(Clock::time_point now) {
    // The cast cuts off fractions: 99.9 ms counts as 99 and is refused at an interval of 100. A
    // refusal leaves last_ alone, so waiting time keeps adding up.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_) < interval_) return false;
    // Set to `now`, not to last_ plus the interval, so a late report causes no catch-up. Starting
    // at 0, a report at 120 ms passes, one at 210 is refused and one at 220 passes.
    last_ = now;
    return true;
}

}  // namespace vo::api
