#pragma once
// Dev installs of packages under development, and the removal of install
// entries that plain installs share. A dev container
// <packages_dir>/_dev/<slug>@<version> is either a link to the source, or a
// folder of complete copies named by the source's fingerprint; copies are
// staged in ".stage-<pid>-<random>" and renamed into place, so a fingerprint
// folder is never seen half-written.

#include "quarn/core/archive/extract_files.hpp"
#include "quarn/core/store/store.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn::core::dev_install {

// SHA-256 over each regular file's relative path, size and modification
// time (never its contents), in path order; 64 lowercase hex digits.
[[nodiscard]] std::expected<std::string, std::error_code> source_hash(const std::filesystem::path& root);

[[nodiscard]] std::filesystem::path dev_copy_target(const std::filesystem::path& container,
                                                    std::string_view fingerprint);
// Complete when its quarn.toml is a regular file.
[[nodiscard]] bool dev_copy_is_complete(const std::filesystem::path& copy);
// A new folder <container>/.stage-<pid>-<16 random hex digits>, private to
// the user (0700) while it is filled: a name no one can guess or prepare, an
// entry already at it fails it, and it is held by its descriptor.
[[nodiscard]] std::expected<archive::StagingDir, StorageError> make_stage(const std::filesystem::path& container);
// Copies `source` into the stage by descriptors and gives the stage the mode
// a folder the process makes has; on failure the stage is removed.
[[nodiscard]] std::expected<void, StorageError> fill_stage(const std::filesystem::path& source,
                                                           const archive::StagingDir& stage);
// Renames the stage onto the target; a loser of a race accepts the
// winner's complete copy and deletes its own stage.
[[nodiscard]] std::expected<void, StorageError> commit_staged_copy(const std::filesystem::path& stage,
                                                                   const std::filesystem::path& target);
// Removes a link left by a dev link install; a folder is left alone.
[[nodiscard]] std::expected<void, StorageError> clear_container_link(const std::filesystem::path& container);
[[nodiscard]] std::error_code create_dev_link(const std::filesystem::path& source,
                                              const std::filesystem::path& container);

// <container>/.old-<pid>-<seq>: where a replaced or removed install waits
// for its deletion, out of every listing.
[[nodiscard]] std::filesystem::path aside_dir(const std::filesystem::path& container);

// Puts the complete tree `stage` at `target` so that `target` shows the old
// entry or the new one at every moment, a killed process included: the two
// are swapped in one step where the file system can, otherwise the old entry
// is moved aside into `aside_in` before the stage is renamed in. The old
// entry (a link is unlinked, never followed) is deleted afterwards; one that
// cannot be deleted is left for remove_stale_work. The stage is removed on
// failure.
[[nodiscard]] std::expected<void, StorageError> replace_with_stage(const std::filesystem::path& stage,
                                                                   const std::filesystem::path& target,
                                                                   const std::filesystem::path& aside_in,
                                                                   std::string_view name, std::string_view version);

// Removes whatever is installed at `target` (a link is unlinked, never
// followed). Nothing there is success.
[[nodiscard]] std::expected<void, StorageError> clear_existing_install(const std::filesystem::path& target,
                                                                       const std::filesystem::path& aside_in,
                                                                       std::string_view name, std::string_view version);
// `status` is the entry's own (a final link not followed). A folder is moved
// aside into `aside_in` before it is deleted, so a deletion cut short never
// leaves a partial package at `path`.
[[nodiscard]] std::expected<void, StorageError> remove_install_entry(const std::filesystem::path& path,
                                                                     std::filesystem::file_status status,
                                                                     const std::filesystem::path& aside_in,
                                                                     std::string_view name, std::string_view version);

// Deletes the ".stage-*" and ".old-*" entries directly in `container` (never
// through a link) whose process is gone (or is this one: call it before any
// install starts).
// Returns how many were removed.
std::size_t remove_stale_work(const std::filesystem::path& container);

}  // namespace quarn::core::dev_install
