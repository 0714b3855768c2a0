#pragma once
// The content hash of a package directory: SHA-256 over every regular file's
// path relative to the root (forward slashes) followed by its bytes, files in
// component-wise byte order of their paths, nothing between them. Modes, times,
// directories, links and files named ".quarn-checksum" take no part.

#include "quarn/package/io_error.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace quarn::core::tree_hash {

// 64 lower-case hexadecimal digits, or the first failure: "walk directory for
// checksum" (the root or a directory that cannot be listed), "open file for
// checksum" or "read file for checksum" with the file's path. A root that is
// a link is followed; links below it are not. A regular-file root hashes its
// content alone.
[[nodiscard]] std::expected<std::string, package::IoOp> hash_tree(const std::filesystem::path& root);

// The same for a folder the caller holds open, never reopened by name; `root`
// is where it is, for messages. Below it, every folder is opened from its
// parent's descriptor and never through a link, and only regular files are
// read, none of them opened in a way that can wait: a folder or a file that
// was swapped for a link, a pipe or a device after the listing fails the
// hash.
[[nodiscard]] std::expected<std::string, package::IoOp> hash_tree_at(int dir_fd, const std::filesystem::path& root);

}  // namespace quarn::core::tree_hash
