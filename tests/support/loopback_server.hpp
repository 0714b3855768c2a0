#pragma once
// Serving a cpp-httplib server on the loopback interface for a test.
//
//   httplib::Server server;
//   server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
//   vo::test::LoopbackServer running(server);            // answering from here on
//   client.get(running.origin() + "/ping");
//   // destroyed: stopped, its thread joined

#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vo::test {

// Runs `server`, routes already added, on 127.0.0.1 at a port the system
// picks, on a thread of its own from construction until destruction. The
// constructor returns once the server is running (stop() only reaches a
// running server) and throws std::runtime_error when it cannot bind.
class LoopbackServer {
public:
    explicit LoopbackServer(httplib::Server& server);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string origin() const;

private:
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: bound by the system, then let go.
// Another process may take it later; a test that needs the port to stay
// refusing holds a RefusingLoopbackPort instead.
[[nodiscard]] int unused_loopback_port();

// A port on 127.0.0.1 that refuses every connection while this lives: bound
// without listening (and without address reuse), so that no other socket on
// the machine, a parallel test's server or client included, is given it.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // Lets the port go, for a server of the test's own to take it next.
    int release();

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace vo::test
