#pragma once
// The lifecycle hooks a preparation runs around its package sync: before it,
// "vo_disable" and "vo_uninstall" while the files of packages being switched
// off or removed are still in the project folder; after it, "vo_install" and
// "vo_enable" once new and re-enabled packages have landed. Hooks are best
// effort: a failing hook, or a folder whose packages cannot be listed, is
// logged and never fails the preparation.
//
//   if (due_before_sync(diff)) run_pre_sync_hooks(dir, diff);
//   ... sync ...
//   write_install_state(dir, next_state(state, diff, run_post_sync_hooks(dir, diff)));

#include "commands/launch/install_state.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vo::commands::launch {

// Whether the diff has anything for the pass before the sync.
[[nodiscard]] bool due_before_sync(const LifecycleDiff& diff);

void run_pre_sync_hooks(const std::filesystem::path& project_dir, const LifecycleDiff& diff);

// The keys whose "vo_install" succeeded or that declare none, in the order
// the folder lists them.
[[nodiscard]] std::vector<std::string> run_post_sync_hooks(const std::filesystem::path& project_dir,
                                                           const LifecycleDiff& diff);

}  // namespace vo::commands::launch
