/*
 * Turns raw inotify events into batches of paths that have gone quiet. next() drives it: drain()
 * stamps each touched path in pending_ with the current time, paths whose stamp is at least
 * debounce_ old are handed out, and otherwise poll sleeps until more events or the next due time.
 * watches_ maps the kernel's descriptors back to folders, and add_tree() extends it while
 * draining. Nothing here locks, so one thread must own a watcher.
 */
#include "session/watcher/debounced.hpp"

#include <poll.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

namespace vo::session::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<DebouncedWatcher, std::string> DebouncedWatcher::create(std::chrono::milliseconds debounce) {
    // Non-blocking, because drain() reads until the queue is empty and would otherwise hang on its
    // last read.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return DebouncedWatcher(foundation::UniqueFd(fd), debounce);
}

std::expected<void, std::string> DebouncedWatcher::add_one(const fs::path& dir, bool recursive) {
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return std::unexpected(errno_text(errno));
    // The kernel returns the same descriptor for a folder already watched, so this replaces the
    // entry and does not add a second.
    watches_[wd] = Watch{dir, recursive};
    return {};
}

std::expected<void, std::string> DebouncedWatcher::watch(const fs::path& dir, bool recursive) {
    // Only a failure on the top folder is reported; a subfolder that vanishes or cannot be watched
    // during the walk is passed over.
    if (auto r = add_one(dir, recursive); !r) return r;
    if (!recursive) return {};
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so the link test is what keeps linked folders unwatched.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) (void)add_one(it->path(), true);
    }
    return {};
}

void DebouncedWatcher::add_tree(const fs::path& dir, Clock::time_point now) {
    // Files written into a new folder before its watch existed raise no event
    // of their own: report what the folder already holds.
    if (!add_one(dir, true)) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_directory(status)) add_tree(it->path(), now);
        else pending_[it->path()] = now;
    }
}

void DebouncedWatcher::drain(Clock::time_point now) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) errors_.push_back("read events: " + errno_text(errno));
            return;
        }
        if (n == 0) return;
        for (ssize_t at = 0; at < n;) {
            inotify_event ev{};
            std::memcpy(&ev, buf + at, sizeof ev);
            const char* name = buf + at + static_cast<ssize_t>(sizeof(inotify_event));
            // Records vary in length: with a 16-byte header and a name padded to 16 bytes, the
            // next one starts 32 bytes on. Advancing before the checks lets each `continue` below
            // move on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            // Tested before the lookup, as an overflow event carries descriptor -1 and belongs to
            // no watch.
            if ((ev.mask & IN_Q_OVERFLOW) != 0) {
                errors_.emplace_back("event queue overflowed; some changes were missed");
                continue;
            }
            if ((ev.mask & IN_IGNORED) != 0) {
                watches_.erase(ev.wd);
                continue;
            }
            const auto found = watches_.find(ev.wd);
            if (found == watches_.end()) continue;
            const Watch watch = found->second;
            if (ev.len == 0) continue;  // the watched folder itself
            const fs::path path = watch.dir / std::string(name, ::strnlen(name, ev.len));
            if (watch.recursive && (ev.mask & IN_ISDIR) != 0 && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                add_tree(path, now);
            pending_[path] = now;
        }
    }
}

Batch DebouncedWatcher::next(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        auto now = Clock::now();
        drain(now);
        // Errors go first; paths already pending stay in the map for a later call.
        if (!errors_.empty()) return Batch{Batch::Kind::Errors, {}, std::exchange(errors_, {})};
        Batch due{Batch::Kind::Events, {}, {}};
        auto soonest = deadline;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (now - it->second >= debounce_) {
                due.paths.push_back(it->first);
                it = pending_.erase(it);
            } else {
                soonest = std::min(soonest, it->second + debounce_);
                ++it;
            }
        }
        if (!due.paths.empty()) return due;
        if (now >= deadline) return Batch{};
        // The cast cuts off fractions, so one is added: 249.6 ms left becomes 250, and poll does
        // not time out just before a path is due. An event arriving sooner ends the poll, and the
        // times are worked out anew.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1;
        pollfd p{fd_.get(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace vo::session::watcher
