#include "session/watcher_handles.hpp"

#include "foundation/log/log.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace vo::session::watcher_handles {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, watcher::WatcherHandle> handles;
};

Registry& registry() {
    static Registry* r = new Registry;  // lives as long as the process; never destroyed under a running thread
    return *r;
}

}  // namespace

void register_handle(const std::string& session_id, watcher::WatcherHandle handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.handles.try_emplace(session_id, std::move(handle));
    if (!inserted) {
        it->second = std::move(handle);  // the old handle's threads are told to stop
        foundation::log::debug("vostrelle_desktop_lib::session::watcher_handles",
                               "Replaced existing watcher handle for session {}", session_id);
    }
}

void unregister(const std::string& session_id) {
    std::optional<watcher::WatcherHandle> taken;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (auto it = r.handles.find(session_id); it != r.handles.end()) {
            taken.emplace(std::move(it->second));
            r.handles.erase(it);
        }
    }
    // Waited for outside the lock, so other sessions' registrations go on.
    if (taken) taken->stop_and_join();
}

bool has(const std::string& session_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.handles.contains(session_id);
}

}  // namespace vo::session::watcher_handles
