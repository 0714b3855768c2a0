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
[[nodiscard]] int unused_loopback_port();

}  // namespace vo::test
