#pragma once
// Copies a package folder's content into a fresh folder on several threads.
// Creating inodes dominates a copy of many small files and one thread cannot
// keep the file system busy, so every folder is made first (in walk order),
// then a bounded pool copies the files, each file whole by one worker (on a
// buffered file system, workers writing ranges of one file only queue on
// its inode lock).
//
// Content and permission bits are copied; a link to a file becomes a file, a
// link to a directory (or anything neither file nor folder) fails the copy.
// On failure the target holds a partial copy: the caller removes it.

#include "quarn/core/store/store.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>

namespace quarn::core::tree_copy {

struct Options {
    // 0: one per core, at most 8 (past that the file system, not the
    // threads, is the limit).
    std::size_t threads = 0;
};

// `to` must exist. The first failure in walk order among the files tried is
// reported; no new file is started once one has failed.
[[nodiscard]] std::expected<void, StorageError> copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                                     const Options& options = {});

}  // namespace quarn::core::tree_copy
