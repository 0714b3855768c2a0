#pragma once
// Copies a package folder's content into a fresh folder on several threads.
// Creating inodes dominates a copy of many small files and one thread cannot
// keep the file system busy, so the caller's thread walks the source while a
// bounded pool copies the files of the folders already listed, each file
// whole by one worker (on a buffered file system, workers writing ranges of
// one file only queue on its inode lock). Each folder is opened from its
// parent's descriptor, never through a link, and its files by name alone, and
// successive workers are handed different folders (creating files in one
// folder takes its lock).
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
    // At most this many threads; 0: one per core, at most 8 (past that the
    // file system, not the threads, is the limit), and once a thread has
    // waited for the disk, four per core, at most 32 (reads in flight then
    // set the pace).
    std::size_t threads = 0;
};

// Copies into a folder the caller holds open as `to_fd` (`to` names it in
// messages). Below both roots every folder is opened from its parent's
// descriptor, never through a link. Of the failures met (of the walk, or of
// the files tried), the first in walk order is reported; no new file is
// started once one has failed. At most a few dozen folders are open at a
// time.
[[nodiscard]] std::expected<void, StorageError> copy_into(const std::filesystem::path& from, int to_fd,
                                                          const std::filesystem::path& to, const Options& options = {});

}  // namespace quarn::core::tree_copy
