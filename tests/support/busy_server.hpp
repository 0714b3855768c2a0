#pragma once
// BusyServer: a plain HTTP server on 127.0.0.1 with one thread and a short
// listen queue (5 unless told), the shape of a small registry that cannot
// keep up, which counts how many client connections are open to it at once.
//
//   vo::test::BusyServer server;               // or server(8): a queue of 8
//   server.put("/a/tool.zip", bytes);          // 200 with these bytes; anything else is 404
//   get(server.origin() + "/a/tool.zip");
//   server.most_connections();                 // the highest count seen
//   server.reset_next(2);                      // the next two connections are reset unanswered
//
// Requests are answered one after another, each on a connection of its own
// ("Connection: close"). The kernel holds one connection more than the queue
// waiting; the connection being answered is not among them. A connection
// that finds them all taken is neither refused nor reset: the kernel drops its
// SYN, and the client tries again 1, 3, 7, 15 and 31 s after its first. A
// client that may hold more connections than there are places can see one of
// them wait on those retries while its others take each place that comes
// free, and on a slow server reach its connect time-out. Before each accept
// the server counts this process's client sockets connected or connecting to
// its port, as the kernel lists them, each once, leaving out those it has
// already answered and closed (on a loaded machine the client's side may not
// have seen the close yet).

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vo::test {

class BusyServer {
public:
    explicit BusyServer(int listen_queue = 5);
    ~BusyServer();  // stops serving and joins the thread
    BusyServer(const BusyServer&) = delete;
    BusyServer& operator=(const BusyServer&) = delete;

    void put(const std::string& path, std::string body);
    [[nodiscard]] std::string origin() const;  // "http://127.0.0.1:<port>"
    [[nodiscard]] int most_connections() const { return most_.load(); }
    [[nodiscard]] int requests() const { return requests_.load(); }
    // The next `count` connections are accepted and reset (RST) at once.
    void reset_next(int count) { resets_ = count; }
    // Connections reset so far.
    [[nodiscard]] int resets_done() const { return resets_done_.load(); }

private:
    void serve();
    void answer(int fd);
    int count_client_sockets() const;

    // The client ports of the connections served and closed (touched by the
    // serving thread only).
    std::set<int> closed_peers_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> most_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> resets_{0};
    std::atomic<int> resets_done_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::thread thread_;
};

}  // namespace vo::test
