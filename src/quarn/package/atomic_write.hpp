#pragma once
// The package library's whole-file replacement (configuration files, Houdini
// package files). Readers of the target see the old or the new contents, never
// a mix.

#include "quarn/package/io_error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace quarn::package::atomic_write {

// The target's whole path text with ".tmp" appended (quarn.toml -> quarn.toml.tmp).
[[nodiscard]] std::filesystem::path tmp_sibling(const std::filesystem::path& target);

// Writes through a temporary sibling and renames it over the target. Fails
// with op "stage" (writing the sibling; a missing parent folder is not
// created) or "commit" (the rename), always naming the target. The
// temporary name is unique per write, so two writers of one target never
// share it; a failed write leaves none behind, and a stale `tmp_sibling`
// left by older writers is removed after a successful write. A file already
// at the target hands its permission bits (as root, its owner too) to the
// new one: a configuration the user restricted stays so. Nothing is synced
// to disk.
[[nodiscard]] std::expected<void, IoOp> atomic_write(const std::filesystem::path& target, std::string_view contents);

}  // namespace quarn::package::atomic_write
