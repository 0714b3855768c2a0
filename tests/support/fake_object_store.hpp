#pragma once
// A loopback stand-in for S3-compatible object storage reached through
// presigned PUT URLs (cpp-httplib on 127.0.0.1, port 0).
//
//   vo::test::FakeObjectStore store;
//   const std::string url = store.url("releases/a.zip");   // http://127.0.0.1:<port>/o/releases/a.zip
//   store.require_headers("releases/a.zip", {{"x-amz-acl", "private"}});  // missing or different: 403
//   store.enqueue({413, "EntityTooLarge"});                // next PUT answers 413 with that body
//   store.puts();                                          // every PUT received: headers, body size
//
// Like the real thing it checks only what the signature covers: a PUT that
// lacks a required header is refused with 403. An accepted PUT answers 200
// (or the next scripted answer) and keeps the object's bytes.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vo::test {

class FakeObjectStore {
public:
    struct Put {
        std::string key;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t body_size = 0;
        // First header of that name, compared without regard to case.
        [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
    };
    struct Answer {
        int status = 200;
        std::string body;
    };

    FakeObjectStore();
    ~FakeObjectStore();  // stops serving and joins the server thread
    FakeObjectStore(const FakeObjectStore&) = delete;
    FakeObjectStore& operator=(const FakeObjectStore&) = delete;

    // The presigned target of `key`.
    [[nodiscard]] std::string url(const std::string& key) const;
    void require_headers(const std::string& key, std::map<std::string, std::string> headers);
    // Answers used one by one by the next PUTs, before any check.
    void enqueue(Answer answer);

    [[nodiscard]] std::vector<Put> puts() const;
    // The bytes stored under `key`, if a PUT was accepted.
    [[nodiscard]] std::optional<std::string> object(const std::string& key) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vo::test
