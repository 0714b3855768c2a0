/*
 * Runs a single-threaded poll loop that answers one request per connection on a listening Unix
 * socket. Each round drops expired connections, polls the listener and the remaining ones, moves
 * the ready ones forward, and only then accepts new ones. A connection first collects its line, is
 * handed once to the request handler, and from then on only writes its reply. The list of
 * connections stays in order of acceptance, and making room for newcomers relies on that. The loop
 * ends on a stop request, a failed poll or a listener that no longer accepts.
 */
#include "foundation/net/line_server.hpp"

#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace vo::foundation::net {

namespace {

using Clock = std::chrono::steady_clock;

struct LineConnection {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string in;
    // Doubles as the connection's state: while unset the loop polls for input, afterwards for room
    // to write.
    std::optional<std::string> out;  // set once the request is handled
    std::size_t sent = 0;
    std::function<void()> after_sent;
};

bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Compares the peer's user, as the kernel recorded it for the socket, with this process's
// effective user. A failed lookup counts as a mismatch and leaves `peer` unchanged.
bool same_user(int fd, uid_t& peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer = cred.uid;
    return cred.uid == ::geteuid();
}

class LineLoop {
public:
    LineLoop(int listener, const LineServerOptions& options, const LineHandlers& handlers)
        : listener_(listener), options_(options), handlers_(handlers) {}

    void run(const std::stop_token& stop) {
        std::vector<pollfd> polled;
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            // Must come before the poll list is built, since entry i + 1 there stands for
            // connection i.
            close_expired(now);
            const bool accepting = now >= accept_paused_until_;
            polled.clear();
            polled.push_back({listener_, static_cast<short>(accepting ? POLLIN : 0), 0});
            for (const auto& c : connections_)
                polled.push_back({c.fd.get(), static_cast<short>(c.out ? POLLOUT : POLLIN), 0});
            const int ready = ::poll(polled.data(), polled.size(), wait_ms(now, accepting));
            if (ready < 0 && errno != EINTR) {
                log::warn(options_.log_target, "Stopped serving: poll: {}", std::strerror(errno));
                return;
            }
            // On a timeout or an interrupted poll there is nothing to serve, so the loop goes back
            // to check the stop request and the deadlines.
            if (ready <= 0) continue;
            // Connections first, by their position before any is removed.
            std::vector<bool> serve(connections_.size());
            // Hang-ups and errors count as ready too; the next recv or send in step() then finds
            // out what happened.
            for (std::size_t i = 0; i < connections_.size(); ++i) serve[i] = polled[i + 1].revents != 0;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                if (serve[i] && !step(connections_[i])) continue;
                // Survivors move forward over the finished ones, which keeps their order: if the
                // second of three is done, the third takes its place and `kept` ends at 2.
                if (kept != i) connections_[kept] = std::move(connections_[i]);
                ++kept;
            }
            connections_.resize(kept);
            if (polled[0].revents != 0 && !accept_all()) return;
        }
    }

private:
    int wait_ms(Clock::time_point now, bool accepting) const {
        // Wakes for the stop request too.
        auto wake = now + std::chrono::milliseconds(200);
        if (!accepting) wake = std::min(wake, accept_paused_until_);
        for (const auto& c : connections_) wake = std::min(wake, c.deadline);
        // Rounded up, so a deadline 0.4 ms away waits 1 ms instead of polling repeatedly with a
        // zero timeout.
        return static_cast<int>(
            std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
    }

    void close_expired(Clock::time_point now) {
        std::erase_if(connections_, [now](const LineConnection& c) { return c.deadline <= now; });
    }

    // Closes the connection that has waited longest for its line; false when
    // every connection is already being answered.
    bool close_oldest_waiting() {
        const auto it =
            std::find_if(connections_.begin(), connections_.end(), [](const LineConnection& c) { return !c.out; });
        if (it == connections_.end()) return false;
        connections_.erase(it);
        return true;
    }

    // False when the listener can no longer accept (shut down or closed).
    bool accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) return true;
                // These errors concern the call or one lost connection, so the next in the backlog
                // can still be accepted.
                if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
                if (out_of_resources(error)) {
                    if (close_oldest_waiting()) continue;
                    // Warns once per shortage; the next successful accept rearms the warning.
                    if (!paused_) {
                        log::warn(options_.log_target, "Accepting paused: {}", std::strerror(error));
                        paused_ = true;
                    }
                    accept_paused_until_ = Clock::now() + options_.accept_retry;
                    return true;
                }
                return false;
            }
            paused_ = false;
            // Takes ownership before the checks, so that every early `continue` below lets go of
            // the descriptor.
            UniqueFd conn(fd);
            uid_t peer = 0;
            if (!same_user(fd, peer)) {
                if (handlers_.refused_peer) handlers_.refused_peer(peer);
                continue;
            }
            if (connections_.size() >= options_.max_connections && !close_oldest_waiting()) continue;
            connections_.push_back(LineConnection{std::move(conn), Clock::now() + options_.deadline, {}, {}, 0, {}});
        }
    }

    // Reads or writes what the connection is ready for; false when it is done.
    bool step(LineConnection& c) {
        if (!c.out) {
            char buf[8192];
            for (;;) {
                // Never reads past the limit: with max_line 1048576 and 1048000 bytes held, at
                // most 576 more are asked for.
                const std::size_t want = std::min(sizeof buf, options_.max_line - c.in.size());
                const ssize_t n = ::recv(c.fd.get(), buf, want, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
                if (n < 0) return false;
                const std::string_view got(buf, static_cast<std::size_t>(n));
                const auto nl = got.find('\n');
                // Anything after the first line feed is dropped: "ab\ncd" leaves "ab\n".
                c.in.append(got.substr(0, nl == std::string_view::npos ? got.size() : nl + 1));
                if (n == 0 || nl != std::string_view::npos || c.in.size() >= options_.max_line) {
                    // Runs on the loop's own thread, so no other connection advances until the
                    // handler returns. A peer that closes without sending anything still gets
                    // here, with an empty text.
                    LineReply reply = handlers_.request(LineRequest{std::move(c.in), nl != std::string_view::npos});
                    if (reply.text.empty()) return false;
                    c.out = std::move(reply.text);
                    c.after_sent = std::move(reply.after_sent);
                    break;
                }
            }
        }
        // Tried right after the request without another poll; a partial write resumes from `sent`
        // in a later round.
        while (c.sent < c.out->size()) {
            // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE instead of returning
            // an error here.
            const ssize_t n = ::send(c.fd.get(), c.out->data() + c.sent, c.out->size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            c.sent += static_cast<std::size_t>(n);
        }
        // Reached only when the kernel has taken the whole reply, not when sending fails or the
        // deadline passes first. The descriptor is still open at this point.
        if (c.after_sent) c.after_sent();
        return false;
    }

    const int listener_;
    const LineServerOptions& options_;
    const LineHandlers& handlers_;
    // In order of acceptance: the front has waited longest.
    std::vector<LineConnection> connections_;
    // Starts at the clock's epoch, so accepting is on from the first round.
    Clock::time_point accept_paused_until_{};
    bool paused_ = false;
};

}  // namespace

void serve_lines(int listener, const LineServerOptions& options, const LineHandlers& handlers, std::stop_token stop) {
    // Accepting goes on until the backlog is empty, which only a listener
    // that does not block can tell.
    const int flags = ::fcntl(listener, F_GETFL);
    // The flag belongs to the open socket and stays set after serving ends.
    if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    LineLoop(listener, options, handlers).run(stop);
}

}  // namespace vo::foundation::net
