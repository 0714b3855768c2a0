#pragma once
// A debounced file-system watcher over inotify: a path is reported once no
// event has touched it for the debounce time, so a burst of saves becomes one
// batch entry. Recursive watches follow folders created later. The kind of an
// event (creation, change, removal, move) is not kept: every touched path counts.

#include "foundation/io/unique_fd.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vo::session::watcher {

struct Batch {
    enum class Kind { Timeout, Events, Errors };
    Kind kind = Kind::Timeout;
    std::vector<std::filesystem::path> paths;  // Events
    std::vector<std::string> errors;           // Errors
};

class DebouncedWatcher {
public:
    using Clock = std::chrono::steady_clock;

    // Fails with the system's message when no inotify instance can be made.
    static std::expected<DebouncedWatcher, std::string> create(std::chrono::milliseconds debounce);

    // Watches `dir` (and, when recursive, every folder below it, now and later).
    std::expected<void, std::string> watch(const std::filesystem::path& dir, bool recursive);

    // Waits up to `wait` for paths whose quiet period has passed; Timeout when
    // none became due. Errors (a lost event queue, a failed read) come as a
    // batch of their own.
    Batch next(std::chrono::milliseconds wait);

private:
    DebouncedWatcher(foundation::UniqueFd fd, std::chrono::milliseconds debounce)
        : fd_(std::move(fd)), debounce_(debounce) {}
    std::expected<void, std::string> add_one(const std::filesystem::path& dir, bool recursive);
    void add_tree(const std::filesystem::path& dir, Clock::time_point now);
    // Reads what is queued; false on a read error (recorded in errors_).
    void drain(Clock::time_point now);

    foundation::UniqueFd fd_;
    std::chrono::milliseconds debounce_;
    struct Watch {
        std::filesystem::path dir;
        bool recursive = false;
    };
    std::map<int, Watch> watches_;
    std::map<std::filesystem::path, Clock::time_point> pending_;  // path -> last event
    std::vector<std::string> errors_;
};

}  // namespace vo::session::watcher
