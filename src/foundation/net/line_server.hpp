#pragma once
// Serves one-line requests on a listening Unix stream socket from a single
// thread: every connection is read and written without blocking, so a slow or
// silent peer costs a descriptor, never the others' turn. Each connection has
// one deadline from its accept to its last reply byte, however the peer
// spaces its bytes; at the connection cap, and when the process runs out of
// descriptors or memory, the connection that has waited longest for its line
// is closed to make room; accepting never ends for want of resources.

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vo::foundation::net {

struct LineServerOptions {
    std::chrono::milliseconds deadline{10'000};
    // A request that reaches this size without a line feed is handled as it is.
    std::size_t max_line = 1'048'576;
    std::size_t max_connections = 128;
    // How long accepting pauses when the system refuses a connection for want
    // of descriptors, buffers or memory and no waiting connection can be closed.
    std::chrono::milliseconds accept_retry{50};
    std::string_view log_target;
};

struct LineRequest {
    // The bytes up to and including the first line feed, or all the peer sent
    // before closing its side, or the first `max_line` bytes.
    std::string text;
    bool ended_by_line_feed = false;
};

struct LineReply {
    // Written back before the connection closes; empty: closed without a reply.
    std::string text;
    // Runs once the whole reply has been written.
    std::function<void()> after_sent;
};

struct LineHandlers {
    std::function<LineReply(LineRequest)> request;
    // A peer of another user, closed unread.
    std::function<void(uid_t)> refused_peer;
};

// Serves `listener` on the calling thread until `stop` is requested or the
// listener is shut down (shutdown(2) from another thread ends it).
void serve_lines(int listener, const LineServerOptions& options, const LineHandlers& handlers,
                 std::stop_token stop = {});

}  // namespace vo::foundation::net
