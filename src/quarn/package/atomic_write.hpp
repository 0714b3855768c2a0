#pragma once
// The package library's whole-file replacement: write "<target>.tmp", then
// rename it over the target. Readers of the target see the old or the new
// contents, never a mix. One fixed temporary name per target, so one target
// must not be written from two threads at once.

#include "quarn/package/io_error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace quarn::package::atomic_write {

// The target's whole path text with ".tmp" appended (quarn.toml -> quarn.toml.tmp).
[[nodiscard]] std::filesystem::path tmp_sibling(const std::filesystem::path& target);

// Fails with op "stage" (writing the sibling) or "commit" (the rename), always
// naming the target. A failed write leaves the sibling behind; the next write
// of the same target truncates and reuses it. Nothing is synced to disk.
[[nodiscard]] std::expected<void, IoOp> atomic_write(const std::filesystem::path& target, std::string_view contents);

}  // namespace quarn::package::atomic_write
