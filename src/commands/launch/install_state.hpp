#pragma once
// Which of a project's packages have had their "vo_install" and "vo_enable"
// hooks run, kept in ".vo_install_state.json" in the project folder, and what
// is due since: compare the record with the project's package lists, run the
// hooks the diff names, then write the record that follows.
//
//   auto state = read_install_state(dir);
//   auto diff = compute_lifecycle_diff(project, state);
//   ... pre-sync hooks, sync, post-sync hooks giving `installed_now` ...
//   write_install_state(dir, next_state(state, diff, installed_now));

#include "db/project_record.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch {

// Package keys: specs without their version ("creator/slug"), compared exactly.
struct VoInstallState {
    std::vector<std::string> installed;  // "vo_install" succeeded, or the package declares none
    std::vector<std::string> enabled;    // "vo_enable" has run; always a sub-list of `installed`
    friend bool operator==(const VoInstallState&, const VoInstallState&) = default;
};

// What is due, each list in the order its members were met.
struct LifecycleDiff {
    std::vector<std::string> to_disable;        // still declared, switched off: "vo_disable"
    std::vector<std::string> to_enable;         // installed, switched on again: "vo_enable"
    std::vector<std::string> removed_enabled;   // gone while enabled: "vo_disable", "vo_uninstall"
    std::vector<std::string> removed_disabled;  // gone while disabled: "vo_uninstall"
    std::vector<std::string> to_install;        // new and effective: "vo_install", "vo_enable"
    friend bool operator==(const LifecycleDiff&, const LifecycleDiff&) = default;
};

// The text before the last "@" ("" for "@x"), or the whole text without one.
[[nodiscard]] std::string_view strip_version(std::string_view spec);

// The folder's record; a missing, unreadable or corrupt file (logged) is the empty state.
[[nodiscard]] VoInstallState read_install_state(const std::filesystem::path& project_dir);

// Replaces the record atomically; a failure is logged, never returned.
void write_install_state(const std::filesystem::path& project_dir, const VoInstallState& state);

[[nodiscard]] LifecycleDiff compute_lifecycle_diff(const db::Project& project, const VoInstallState& state);

// The record after the hooks: removed packages leave it, `installed_now` (the
// keys whose install hook succeeded or was not needed) joins `installed`,
// and a package enters `enabled` only once installed.
[[nodiscard]] VoInstallState next_state(const VoInstallState& previous, const LifecycleDiff& diff,
                                        std::span<const std::string> installed_now);

}  // namespace vo::commands::launch
