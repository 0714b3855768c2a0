#pragma once
// SideFX as the application meets it, for tests: the build listing and the
// download information on the fake web service, and a loopback host that
// serves installers and symbol archives the way a real file host may (paced,
// without a length, stalled, behind redirects, or with an error status).
//
//   vo::test::FakeWebService service;
//   vo::test::FakeSideFx sidefx(service);                  // adds the two /v1/houdini routes
//   auto url = sidefx.host().put("h.dmg", {.bytes = "..."});
//   sidefx.add_download("houdini", "21.0", "440", {.filename = "h.dmg", .url = url, .bytes = "..."});
//   // GET /v1/houdini/download-url?product=houdini&version=21.0&build=440&platform=macosx
//   //   -> {"download_url": url, "filename": "h.dmg", "hash": md5(bytes), "size": 3}

#include "support/fake_web_service.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vo::test {

struct HostedFile {
    std::string bytes;
    int status = 200;
    std::size_t chunk = 0;               // 0: the whole body at once
    std::chrono::milliseconds pause{0};  // before every chunk
    bool send_length = true;             // false: chunked, no Content-Length
    // Send this many bytes, then nothing more until the host stops.
    std::optional<std::size_t> stall_after;
};

class FileHost {
public:
    FileHost();
    ~FileHost();

    // Serves the file as /f/<name> from now on; returns its URL.
    std::string put(const std::string& name, HostedFile file);
    // A URL that redirects `hops` times before reaching /f/<name>.
    [[nodiscard]] std::string redirect_url(const std::string& name, int hops) const;
    // Requests that reached /f/<name>.
    [[nodiscard]] int requests(const std::string& name) const;
    // Every request's Authorization header, if any was sent.
    [[nodiscard]] int authorized_requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct DownloadEntry {
    std::string filename;
    std::string url;
    std::string bytes;                  // the hash and size are computed from these
    std::optional<std::string> hash;    // overrides the MD5 of `bytes`
    std::optional<std::uint64_t> size;  // overrides the size of `bytes`
    std::optional<std::string> pdb_url;
};

class FakeSideFx {
public:
    explicit FakeSideFx(FakeWebService& service);
    ~FakeSideFx();

    FileHost& host() { return host_; }
    // The body of GET /v1/houdini/builds.
    void set_builds(std::string json);
    void add_download(const std::string& product, const std::string& version, const std::string& build,
                      DownloadEntry entry);

private:
    struct State;
    FileHost host_;
    std::shared_ptr<State> state_;
};

// The MD5 of `bytes` as 32 lower-case hexadecimal characters.
[[nodiscard]] std::string md5_hex(const std::string& bytes);

}  // namespace vo::test
