#include "support/busy_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vo::test {

BusyServer::BusyServer(int listen_queue) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, listen_queue) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("BusyServer: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

BusyServer::~BusyServer() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
}

void BusyServer::put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
}

std::string BusyServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void BusyServer::serve() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int seen = count_client_sockets();
        for (int m = most_.load(); seen > m && !most_.compare_exchange_weak(m, seen);) {
        }
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        closed_peers_.insert(ntohs(peer.sin_port));
        if (resets_ > 0) {
            --resets_;
            ++resets_done_;
            const linger abort_now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
            ::close(fd);
            continue;
        }
        answer(fd);
        ::close(fd);
    }
}

void BusyServer::answer(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    std::istringstream line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    std::string status = "404 Not Found", body;
    {
        std::lock_guard lock(mutex_);
        if (auto it = bodies_.find(target); it != bodies_.end()) {
            status = "200 OK";
            body = it->second;
        }
    }
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t at = 0; at < reply.size();) {
        const ssize_t n = ::write(fd, reply.data() + at, reply.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// Client sockets of this process whose remote end is this port, established
// or still connecting (states 01 and 02 of /proc/net/tcp). The table lists the
// whole machine's sockets: other programs' connections to a port that this
// server was later given are left out by their inode, and connections already
// served by the client port they came from. Each socket counts once, by its
// inode: the kernel hands the table out a page at a time and resumes each page
// where it thinks the last one ended, so a socket opened meanwhile (anyone's,
// on a busy machine) can shift a line of ours into the next page as well.
int BusyServer::count_client_sockets() const {
    std::set<std::string> own;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        const std::string text = ec ? std::string() : target.string();
        if (text.starts_with("socket:[") && text.ends_with("]")) own.insert(text.substr(8, text.size() - 9));
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    std::set<std::string> counted;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        const auto local_colon = local.find(':');
        if (colon == std::string::npos || local_colon == std::string::npos) continue;
        const int remote_port = std::stoi(remote.substr(colon + 1), nullptr, 16);
        const int local_port = std::stoi(local.substr(local_colon + 1), nullptr, 16);
        if (remote_port == port_ && (state == "01" || state == "02") && own.contains(inode) &&
            !closed_peers_.contains(local_port))
            counted.insert(inode);
    }
    return static_cast<int>(counted.size());
}

}  // namespace vo::test
