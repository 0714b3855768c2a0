#pragma once
// Restores the executable bits that a package's programs and scripts lose on
// the way from their author (zip archives, Windows checkouts). A package
// directory is swept once; the sweep is remembered in a stamp file beside it
// (/pkgs/mytool -> /pkgs/mytool.exec-modes, holding "1"), so later calls
// cost one small read. Forget the stamp when the install goes away.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace quarn::core::exec_mode {

// True when the file begins with "#!" or with the magic number of an ELF or
// Mach-O (thin or universal, either byte order) program. Reads at most four
// bytes; any error reads as false.
[[nodiscard]] bool looks_executable(const std::filesystem::path& file);
// The same test on a file's first bytes already in hand (`n` of them).
[[nodiscard]] bool looks_executable(const unsigned char* head, std::size_t n);

// The stamp beside `dir`; none when its last component is missing, is "..",
// or is not UTF-8.
[[nodiscard]] std::optional<std::filesystem::path> stamp_path(const std::filesystem::path& dir);

// Sweeps `dir` unless its stamp says it was swept: every regular file without
// any execute bit that looks executable gains an execute bit for each class
// that can read it (0644 -> 0755). Links below `dir` are not followed.
// Problems are logged and skipped, never returned. Returns the number of
// files changed (0 when the stamp was found).
std::size_t ensure_repaired(const std::filesystem::path& dir);

// Deletes the stamp so the next `ensure_repaired` sweeps again. Errors ignored.
void forget_repair(const std::filesystem::path& dir);

}  // namespace quarn::core::exec_mode
