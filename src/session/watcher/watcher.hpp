#pragma once
// The two watcher threads of one staged developer package: the forward one
// carries workspace edits into the session's copy (rebuilding digital assets
// from their expanded sources with hotl and asking Houdini to reload them),
// the reverse one brings assets that Houdini saved in the copy back into the
// workspace. Write tracking keeps each from reacting to the other's writes.

#include "session/hub.hpp"
#include "session/watcher/write_tracking.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vo::session::watcher {

struct WatchPlan {
    std::filesystem::path workspace;  // where the developer edits the package
    std::filesystem::path staging;    // the session's copy of it
    std::string session_id;
    std::optional<std::filesystem::path> hotl;
};

// The stop channels and threads of one session's watchers: per plan the
// forward thread, then the reverse one. Dropping a handle tells its threads
// to stop without waiting for them.
class WatcherHandle {
public:
    WatcherHandle() = default;
    WatcherHandle(WatcherHandle&&) noexcept = default;
    WatcherHandle& operator=(WatcherHandle&& other) noexcept;
    WatcherHandle(const WatcherHandle&) = delete;
    WatcherHandle& operator=(const WatcherHandle&) = delete;
    ~WatcherHandle();

    // Stops every thread, then waits for each, in start order.
    void stop_and_join();
    [[nodiscard]] std::size_t thread_count() const { return threads_.size(); }

private:
    friend std::expected<WatcherHandle, std::string> start_for_session(SessionHub hub, std::vector<WatchPlan> plans);
    void stop_and_detach();
    std::vector<std::stop_source> stop_senders_;
    std::vector<std::thread> threads_;
};

// The bundle's "Contents/MacOS/hotl", else "Contents/Resources/hfs/bin/hotl",
// else a Linux install root's "bin/hotl", whichever exists first.
[[nodiscard]] std::optional<std::filesystem::path> resolve_hotl(const std::filesystem::path& bundle);

// Starts two threads per plan and returns at once. When the system refuses a
// thread, the ones already started are stopped and the failure names the
// thread ("spawn forward watcher thread: …").
[[nodiscard]] std::expected<WatcherHandle, std::string> start_for_session(SessionHub hub, std::vector<WatchPlan> plans);

// The loops, run by the threads until `stop` is requested; an error only
// when watching cannot start.
std::expected<void, std::string> run_watcher(const WatchPlan& plan, const SessionHub& hub, RecentWritesPtr writes,
                                             std::stop_token stop);
std::expected<void, std::string> run_reverse_watcher(const WatchPlan& plan, RecentWritesPtr writes,
                                                     std::stop_token stop);

// "hou.hda.reloadFile(\"…\")" with the path as an escaped string literal.
[[nodiscard]] std::string reload_code(const std::filesystem::path& hda);

}  // namespace vo::session::watcher
