#pragma once
// A loopback host for package archives (cpp-httplib on 127.0.0.1, port 0).
//
//   vo::test::ArchiveHost host;
//   const std::string url = host.put("tool.zip", bytes);   // http://127.0.0.1:<port>/a/tool.zip
//   host.url("missing.zip");                                // answers 404
//   host.slow_url("a.zip");                                 // answers 404 after 300 ms
//   host.stall_url("a.zip");                                // answers 200, then trickles bytes forever
//   host.after_stall_url("b.zip");                          // answers 404 once a stalled download is under way
//   host.dropped_stalls();                                  // stalled answers the client hung up on
//   host.requests();                                        // requests under /a so far
//
// put() may be called again while it serves, e.g. to swap an archive for junk
// and show that a second install never downloads.

#include <memory>
#include <string>

namespace vo::test {

class ArchiveHost {
public:
    ArchiveHost();
    ~ArchiveHost();  // stops serving and joins the server thread

    // Serves `bytes` as /a/<name> from now on; returns its URL.
    std::string put(const std::string& name, std::string bytes);
    [[nodiscard]] std::string url(const std::string& name) const;
    [[nodiscard]] std::string slow_url(const std::string& name) const;
    // A download that never ends: one byte every 50 ms until the client hangs
    // up or the host goes away.
    [[nodiscard]] std::string stall_url(const std::string& name) const;
    // Answers 404, but only once a download of stall_url() has had its first
    // byte (or after 10 s without one): a failure that always comes while
    // that download is in flight, however the threads are scheduled.
    [[nodiscard]] std::string after_stall_url(const std::string& name) const;
    // How many stalled downloads the client abandoned so far.
    [[nodiscard]] int dropped_stalls() const;
    // How many requests reached /a/..., found or not.
    [[nodiscard]] int requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vo::test
