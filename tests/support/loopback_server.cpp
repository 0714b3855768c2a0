/*
 * Runs an HTTP server on its own thread and provides loopback ports on which nothing listens. In
 * each case the system picks the port, and the code reads the choice back before handing it out.
 */
#include "support/loopback_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vo::test {

LoopbackServer::LoopbackServer(httplib::Server& server) : server_(server) {
    // Binding here, before the thread starts, makes the port known to the caller and lets a
    // failure throw while there is no thread to join.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("LoopbackServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    // stop() makes listen_after_bind() return; without it the join would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

int unused_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the system for a free one; getsockname then fills in the
    // number it gave.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

RefusingLoopbackPort::RefusingLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("could not bind a loopback port");
    port_ = ntohs(addr.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { release(); }

int RefusingLoopbackPort::release() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second release(), such as the destructor's, closes nothing; the old number
    // may by then belong to another open file. The port is still returned.
    fd_ = -1;
    return port_;
}

}  // namespace vo::test
