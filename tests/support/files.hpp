#pragma once
// Whole-file helpers for test fixtures.
//
//   vo::test::write_file(root / "pkg" / "quarn.toml", "[package]\n");  // folders made as needed
//   EXPECT_EQ(vo::test::read_file(root / "out.json"), "{}");

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vo::test {

// Replaces `path` with exactly `bytes`, creating its parent folders. A file
// that cannot be written fails the running test: a fixture that silently
// lacks its input would let the test pass for the wrong reason.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes as they are on disk; "" when it is missing or unreadable,
// so a test can compare against what it expected without a separate check.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Waits (at most `limit`) until a line of the file starts with `prefix`, as a
// helper program appends its reports; returns the rest of that line.
[[nodiscard]] std::optional<std::string> line_after(const std::filesystem::path& path, const std::string& prefix,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// The permission bits (07777) of what `path` leads to; 0 when it is missing.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);
// The inode number of what stands at `path` itself (a link not followed); 0 when nothing does.
[[nodiscard]] ino_t inode_of(const std::filesystem::path& path);

// What a user or another program may leave at a file's name that is no file
// to read whole: a FIFO nobody writes to, a link to an endless device, and a
// sparse file of a terabyte that takes no room on disk.
enum class Unreadable { Fifo, LinkToDevZero, SparseTerabyte };
inline constexpr Unreadable kUnreadables[] = {Unreadable::Fifo, Unreadable::LinkToDevZero, Unreadable::SparseTerabyte};
// Puts `kind` at `path` (its folders made as needed), replacing what was there.
void place_unreadable(const std::filesystem::path& path, Unreadable kind);
// "a FIFO", "a link to /dev/zero", "a sparse terabyte", for test traces.
[[nodiscard]] const char* describe(Unreadable kind);

// What another process may put at the name of a file the program writes: a
// FIFO nobody reads (an open that waits for a reader never returns), a link
// to a file outside (a write through it changes that file), and a folder
// holding the file "kept" (a write must fail without touching it). A link
// that leads nowhere (LinkDangling) is a fourth, for what judges a name by
// what stands there; it is not among kPlanted.
enum class Planted { Fifo, LinkOutside, Folder, LinkDangling };
inline constexpr Planted kPlanted[] = {Planted::Fifo, Planted::LinkOutside, Planted::Folder};
// Puts `kind` at `path` (its folders made as needed), replacing what was
// there; the link leads to `outside`.
void plant(const std::filesystem::path& path, Planted kind, const std::filesystem::path& outside);
// "a FIFO", "a link to a file outside", "a folder", "a dangling link", for test traces.
[[nodiscard]] const char* describe(Planted kind);
// Whether `path` still holds what plant() put there, for the kinds a write
// must leave alone (the folder and its file; the link, still a link).
[[nodiscard]] bool still_planted(const std::filesystem::path& path, Planted kind);

}  // namespace vo::test
