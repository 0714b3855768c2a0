#pragma once
// What the forward and the reverse watcher share: their timing, the checks
// that keep every write inside the folder it belongs to, the file copy and
// the hotl run.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vo::session::watcher {

inline constexpr std::chrono::milliseconds kDebounce{250};
// How long a loop waits for a batch before it checks for a stop again.
inline constexpr std::chrono::milliseconds kBatchWait{500};

// `path` relative to `root` when it lies strictly inside it (lexically).
[[nodiscard]] std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& root,
                                                                   const std::filesystem::path& path);

// Creates the parent folders of `target` and checks that, with every link
// resolved, the parent still lies inside `root`: a link planted in the copy
// or the workspace must never carry a write somewhere else.
[[nodiscard]] std::expected<void, std::string> ensure_parent_inside(const std::filesystem::path& root,
                                                                    const std::filesystem::path& target);

// Copies contents and permission bits over `dest`: "copy {} -> {}: {}".
[[nodiscard]] std::expected<void, std::string> copy_over(const std::filesystem::path& source,
                                                         const std::filesystem::path& dest);

// Runs `hotl <flag> <a> <b>` to its end (killed when `stop` is requested, so
// a hung tool never keeps a session's watchers alive): "spawn hotl {}: {}"
// or "hotl {flag} {a} {b} failed: {trimmed stderr}".
[[nodiscard]] std::expected<void, std::string> run_hotl(const std::filesystem::path& hotl, std::string_view flag,
                                                        const std::filesystem::path& a, const std::filesystem::path& b,
                                                        std::stop_token stop);

}  // namespace vo::session::watcher
