#pragma once
// Deleting a tree without ever following a link: every folder is opened from
// its parent's descriptor and never through a link, so a folder swapped for a
// link while the tree is deleted has the link removed, never what it leads to.
// Any depth costs neither the call stack nor a descriptor per level. It stays
// on the file system of the folder it starts in: a file system mounted inside
// the tree fails the removal with mount_point_inside_error() before anything
// on it is touched (what was removed before it was reached stays removed).
//
//   if (auto ec = vo::foundation::remove_tree(stage)) log::warn(..., ec.message());

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vo::foundation {

// Removes `name` inside the open folder `dir_fd` and everything below it.
// Nothing there is success.
[[nodiscard]] std::error_code remove_tree_at(int dir_fd, const std::string& name);

// The same for a path: its last component is removed, never followed; the
// folders above it are the caller's. "dir/" and "dir/." remove dir (a link
// named dir is removed itself); a path without a name of its own ("/", ".",
// "a/..") is refused with invalid_argument.
[[nodiscard]] std::error_code remove_tree(const std::filesystem::path& path);

// The removal met a mount point inside the tree (`name` itself included when
// it is one): "another file system is mounted inside it". It compares equal
// to std::errc::device_or_resource_busy, what removing the mount point gives.
[[nodiscard]] std::error_code mount_point_inside_error();

// The names in an open folder, without "." and "..". The descriptor stays
// the caller's.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> list_names(int dir_fd);

}  // namespace vo::foundation
