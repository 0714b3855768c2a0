/*
 * Serves byte strings from memory over loopback HTTP, next to three routes that go wrong on
 * purpose: a late 404, a download without end, and a 404 held back until such a download is under
 * way. The test's thread and the handlers share one Impl, where `mutex` guards the archives and
 * `stall_mutex` the wait for a stalled download. Handlers are registered before the server starts,
 * and the destructor raises `closing` before the members go, which ends downloads that would
 * otherwise keep their handlers busy.
 */
#include "support/archive_host.hpp"

#include "support/loopback_server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vo::test {

struct ArchiveHost::Impl {
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::atomic<int> requests{0};
    std::atomic<int> dropped{0};
    std::atomic<bool> closing{false};
    // Signalled once a stalled download has sent its first byte, or when the host goes.
    std::mutex stall_mutex;
    std::condition_variable stall_started;
    bool stalling = false;
    httplib::Server server;
    std::optional<LoopbackServer> running;  // last: stops before the state it reads goes
};

ArchiveHost::ArchiveHost() : impl_(std::make_unique<Impl>()) {
    impl_->server.Get(R"(/slow/(.+))", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.status = 404;
    });
    impl_->server.Get(R"(/stall/(.+))", [impl = impl_.get()](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [impl](std::size_t, httplib::DataSink& sink) {
            // The provider stays in this loop for the whole download; a failed write means the
            // client hung up and counts as dropped, while an end through `closing` does not.
            while (!impl->closing) {
                if (!sink.write("P", 1)) {
                    ++impl->dropped;
                    return false;
                }
                {
                    std::lock_guard lock(impl->stall_mutex);
                    impl->stalling = true;
                }
                impl->stall_started.notify_all();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        });
    });
    impl_->server.Get(R"(/after-stall/(.+))", [impl = impl_.get()](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(impl->stall_mutex);
        // `stalling` is not reset, so once one download has stalled, later requests pass at once.
        impl->stall_started.wait_for(lock, std::chrono::seconds(10),
                                     [impl] { return impl->stalling || impl->closing; });
        res.status = 404;
    });
    impl_->server.Get(R"(/a/(.+))", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        ++impl->requests;
        std::lock_guard lock(impl->mutex);
        auto it = impl->files.find(req.matches[1]);
        if (it == impl->files.end()) {
            res.status = 404;
            return;
        }
        // Copied into the response under the lock, so a put() that swaps the archive cannot change
        // this answer.
        res.set_content(it->second, "application/octet-stream");
    });
    impl_->running.emplace(impl_->server);
}

ArchiveHost::~ArchiveHost() {
    {
        // `closing` is atomic, yet it is set under the lock: a handler between testing its
        // predicate and falling asleep would otherwise miss the notification and sit out its 10 s.
        std::lock_guard lock(impl_->stall_mutex);
        impl_->closing = true;
    }
    impl_->stall_started.notify_all();
}

std::string ArchiveHost::put(const std::string& name, std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[name] = std::move(bytes);
    return url(name);
}

std::string ArchiveHost::url(const std::string& name) const { return impl_->running->origin() + "/a/" + name; }

std::string ArchiveHost::slow_url(const std::string& name) const { return impl_->running->origin() + "/slow/" + name; }

std::string ArchiveHost::stall_url(const std::string& name) const {
    return impl_->running->origin() + "/stall/" + name;
}

std::string ArchiveHost::after_stall_url(const std::string& name) const {
    return impl_->running->origin() + "/after-stall/" + name;
}

int ArchiveHost::requests() const { return impl_->requests; }

int ArchiveHost::dropped_stalls() const { return impl_->dropped; }

}  // namespace vo::test
