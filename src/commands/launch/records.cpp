/*
 * Turns launch and preparation state into the strings and JSON that the UI receives, and sends the
 * progress events. Phases become fixed snake-case words, which the write_json methods put into an
 * event's payload. The two emit functions build an event from the caller's views and hand it to
 * the given event channel, so callers never assemble the payload themselves.
 */
#include "commands/launch/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace vo::commands::launch {

namespace {

// Both branches are wrapped in ordered_json because the conditional needs one common type. Only an
// absent value becomes null: a present but empty string stays "".
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view to_string(LaunchPhase phase) {
    switch (phase) {
        case LaunchPhase::Syncing: return "syncing";
        case LaunchPhase::Building: return "building";
        case LaunchPhase::Preparing: return "preparing";
        case LaunchPhase::Resolving: return "resolving";
        case LaunchPhase::Launching: return "launching";
        case LaunchPhase::Complete: return "complete";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. With no default
    // case in the switch, a compiler can warn when a new phase has no word here.
    return "complete";
}

std::string_view to_string(PreparationPhase phase) {
    switch (phase) {
        case PreparationPhase::Checking: return "checking";
        case PreparationPhase::FetchingBuilds: return "fetching_builds";
        case PreparationPhase::Downloading: return "downloading";
        case PreparationPhase::Verifying: return "verifying";
        case PreparationPhase::InstallingHoudini: return "installing_houdini";
        case PreparationPhase::SyncingPackages: return "syncing_packages";
        case PreparationPhase::Complete: return "complete";
    }
    return "complete";
}

nlohmann::ordered_json to_json(const LaunchResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["success"] = result.success;
    out["processId"] = or_null(result.process_id);
    out["error"] = or_null(result.error);
    out["logPath"] = or_null(result.log_path);
    out["reportPath"] = or_null(result.report_path);
    return out;
}

void LaunchProgressEvent::write_json(nlohmann::ordered_json& out) const {
    out["projectId"] = project_id;
    out["phase"] = to_string(phase);
    out["message"] = message;
}

void PreparationProgressEvent::write_json(nlohmann::ordered_json& out) const {
    out["projectId"] = project_id;
    out["phase"] = to_string(phase);
    out["message"] = message;
    // JSON has no notation for NaN or infinity, so such a progress is stored as null with its key
    // kept. An absent progress writes no key at all, so 0.5, null and a missing key are three
    // distinct outcomes.
    if (progress) out["progress"] = std::isfinite(*progress) ? nlohmann::ordered_json(*progress) : nullptr;
    if (bytes_downloaded) out["bytesDownloaded"] = *bytes_downloaded;
    if (total_bytes) out["totalBytes"] = *total_bytes;
}

void ProjectPackagesMissingEvent::write_json(nlohmann::ordered_json& out) const {
    out["projectId"] = project_id;
    out["name"] = name;
    out["packageCount"] = package_count;
}

void emit_launch_progress(const foundation::events::AppEvents& events, std::string_view project_id, LaunchPhase phase,
                          std::string_view message) {
    // The views are copied into owned strings, so the event does not depend on the caller's
    // buffers.
    foundation::events::emit_event(events, LaunchProgressEvent{std::string(project_id), phase, std::string(message)});
}

void emit_preparation_progress(const foundation::events::AppEvents& events, std::string_view project_id,
                               PreparationPhase phase, std::string_view message, PreparationNumbers numbers) {
    // The fields are filled by position. The two byte counts share a type, so swapping them here
    // or in the struct would still compile and report the wrong numbers.
    foundation::events::emit_event(
        events, PreparationProgressEvent{std::string(project_id), phase, std::string(message), numbers.progress,
                                         numbers.bytes_downloaded, numbers.total_bytes});
}

std::string install_progress_message(std::uint64_t count) {
    // Only 1 takes the singular; 0 gives "Installing 0 packages...".
    return fmt::format("Installing {} package{}...", count, count == 1 ? "" : "s");
}

}  // namespace vo::commands::launch
