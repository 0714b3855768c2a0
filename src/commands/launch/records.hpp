#pragma once
// What a launch hands the UI: its result, and its progress step by step.

#include "foundation/events.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::launch {

// The coarse steps of a launch, in the order a launch passes them. A failed
// launch is the command's error, never a phase.
enum class LaunchPhase { Syncing, Building, Preparing, Resolving, Launching, Complete };

// "syncing", "building", …, "complete".
[[nodiscard]] std::string_view to_string(LaunchPhase phase);

struct LaunchResult {
    bool success = false;
    std::optional<std::uint32_t> process_id;
    std::optional<std::string> error;
    std::optional<std::string> log_path;
    std::optional<std::string> report_path;
};

// All five keys, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const LaunchResult& result);

struct LaunchProgressEvent {
    static constexpr std::string_view kTypeName = "LaunchProgressEvent";
    static constexpr std::string_view kName = "launch-progress-event";
    std::string project_id;
    LaunchPhase phase = LaunchPhase::Preparing;
    std::string message;
    void write_json(nlohmann::ordered_json& out) const;
};

void emit_launch_progress(const foundation::events::AppEvents& events, std::string_view project_id, LaunchPhase phase,
                          std::string_view message);

// Houdini was started without the packages the project declares (they are
// not on disk after the sync); the UI warns the user.
struct ProjectPackagesMissingEvent {
    static constexpr std::string_view kTypeName = "ProjectPackagesMissingEvent";
    static constexpr std::string_view kName = "project-packages-missing-event";
    std::string project_id;
    std::string name;
    std::uint64_t package_count = 0;
    void write_json(nlohmann::ordered_json& out) const;
};

// The steps of a project's preparation (Houdini install and package sync),
// in the order a preparation passes them. A failure is the command's error.
enum class PreparationPhase {
    Checking,
    FetchingBuilds,
    Downloading,
    Verifying,
    InstallingHoudini,
    SyncingPackages,
    Complete
};

// "checking", "fetching_builds", …, "complete".
[[nodiscard]] std::string_view to_string(PreparationPhase phase);

// The numbers are left out of the payload when absent; a progress that is
// not finite goes out as null.
struct PreparationProgressEvent {
    static constexpr std::string_view kTypeName = "PreparationProgressEvent";
    static constexpr std::string_view kName = "preparation-progress-event";
    std::string project_id;
    PreparationPhase phase = PreparationPhase::Checking;
    std::string message;
    std::optional<double> progress;
    std::optional<std::uint64_t> bytes_downloaded;
    std::optional<std::uint64_t> total_bytes;
    void write_json(nlohmann::ordered_json& out) const;
};

// The numbers of one preparation step; most steps carry none.
struct PreparationNumbers {
    std::optional<double> progress;
    std::optional<std::uint64_t> bytes_downloaded;
    std::optional<std::uint64_t> total_bytes;
};

void emit_preparation_progress(const foundation::events::AppEvents& events, std::string_view project_id,
                               PreparationPhase phase, std::string_view message, PreparationNumbers numbers = {});

// "Installing 1 package...", "Installing 3 packages..."
[[nodiscard]] std::string install_progress_message(std::uint64_t count);

}  // namespace vo::commands::launch
