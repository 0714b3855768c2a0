#pragma once
// Per-session staging of a project's developer-linked packages: a private
// copy of each under ~/.vostrelle/session-staging/<session id>, with the
// copied Houdini package files rewritten to point at the copy.

#include "model/app_error.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vo::session::packages {

template <typename T>
using Result = std::expected<T, model::AppError>;

struct StagedDevPackage {
    std::string name;                 // the package file's stem
    std::filesystem::path workspace;  // where the developer edits it
    std::filesystem::path staging;    // its content copy
};

struct StagedSession {
    std::filesystem::path packages_dir;
    std::vector<StagedDevPackage> packages;
};

// Dev install segment ("slug@version") -> canonical workspace folder.
using DevWorkspaces = std::map<std::string, std::filesystem::path>;

// ~/.vostrelle/session-staging; creates nothing.
[[nodiscard]] Result<std::filesystem::path> default_staging_root();

// Stages the developer-linked packages of `project_packages_dir` for the
// session. No value: nothing is developer-linked (nothing was created). An
// error: staging failed part-way and the project's own folder stays in use.
[[nodiscard]] Result<std::optional<StagedSession>> stage_for_session(const std::string& session_id,
                                                                     const std::filesystem::path& project_packages_dir,
                                                                     const std::filesystem::path& staging_root,
                                                                     const DevWorkspaces& dev_workspaces);

// Recursive copy that leaves out build and version-control folders, the
// install-state file and every link.
[[nodiscard]] Result<void> copy_dir_filtered(const std::filesystem::path& src, const std::filesystem::path& dst);

// The first string of the top-level "hpath" array with a "_dev" segment.
[[nodiscard]] std::optional<std::string> dev_hpath_in_value(const nlohmann::json& doc);

// The segment right after the first "_dev" one, when not empty.
[[nodiscard]] std::optional<std::string_view> dev_install_segment(std::string_view dev_hpath);

// Replaces, in every string value (never a key), each occurrence of `first`,
// then of `second`, by `replacement`; empty patterns are skipped.
void rewrite_paths_in_value(nlohmann::json& doc, const std::string& first, const std::string& second,
                            const std::string& replacement);

// Removes every session folder of the staging root whose name is not in
// `live_session_ids`; only logs.
void prune_stale_staging(const std::set<std::string>& live_session_ids);
void prune_stale_staging(const std::filesystem::path& staging_root, const std::set<std::string>& live_session_ids);

}  // namespace vo::session::packages
