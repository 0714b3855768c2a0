#pragma once
// Tells the watchers' own writes from outside edits: a watcher records each
// file it has just written with the file's content digest, and an event for a
// file that still holds exactly that content within 5 seconds is an echo.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vo::session::watcher {

using Md5 = std::array<unsigned char, 16>;
using Clock = std::chrono::steady_clock;

// Shared by the forward and the reverse watcher of one staged package.
struct RecentWrites {
    struct Record {
        Md5 digest;
        Clock::time_point at;
    };
    std::mutex mutex;
    // Paths compare component by component, not as raw text.
    std::map<std::filesystem::path, Record> records;
};
using RecentWritesPtr = std::shared_ptr<RecentWrites>;

inline constexpr auto kEchoWindow = std::chrono::seconds(5);

// The digest of the file's whole contents; none when it cannot be read.
[[nodiscard]] std::optional<Md5> file_md5(const std::filesystem::path& path);

// Records (digest, now) for a file just written; nothing when it cannot be read.
void record_write(RecentWrites& table, const std::filesystem::path& path, Clock::time_point now = Clock::now());

// Records every regular file below `dir`, at every depth; links are skipped.
void record_dir_writes(RecentWrites& table, const std::filesystem::path& dir);

// True when `path` still holds what was recorded for it within the window.
// Drops records older than the window (only here, never when recording).
[[nodiscard]] bool was_just_written_by_us(RecentWrites& table, const std::filesystem::path& path,
                                          Clock::time_point now = Clock::now());

}  // namespace vo::session::watcher
