#pragma once
// SideFX's package store for tests: a loopback "/api/" that takes one remote
// procedure call per multipart POST, and the web service route that hands out
// the SideFX token. It points the application at itself through
// VO_SIDEFX_SITE_URL for as long as it lives.
//
//   vo::test::FakeWebService service;
//   vo::test::FakePackageStore store(service);    // POST /v1/storage/{}/sidefx-token -> {"access_token": "sfx-token"}
//   store.fail("hpack.upload_chunk", 1, {500, "boom"});  // the second chunk fails
//   ... upload ...
//   store.calls();                                // every call: method, arguments, form, headers
//   store.received(md5);                          // the bytes held for an archive
//
// Uploads are kept by the MD5 the client announces in "hpack.start_upload",
// so a second start for the same archive reports the bytes already held
// ("partial_upload_size", "partial_upload_md5_checksum"), as the real store
// lets an interrupted upload continue.

#include "support/fake_web_service.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vo::test {

struct StoreCall {
    std::string method;
    nlohmann::json positional;
    nlohmann::json keywords;
    std::string json_text;                 // the "json" field as sent
    std::optional<std::string> data;       // the "data" field, when sent
    std::string data_filename;             // of the "data" field
    std::string data_content_type;         // of the "data" field
    std::string json_filename;             // of the "json" field: empty when none
    std::string json_content_type;         // of the "json" field: empty when none
    std::vector<std::string> field_names;  // in the order the form carries them
    std::string content_type;              // the request's
    std::string authorization;
    std::string referer;
};

struct StoreReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
};

class FakePackageStore {
public:
    explicit FakePackageStore(FakeWebService& service);
    ~FakePackageStore();
    FakePackageStore(const FakePackageStore&) = delete;
    FakePackageStore& operator=(const FakePackageStore&) = delete;

    [[nodiscard]] std::string origin() const;
    // The SideFX token the web service hands out.
    [[nodiscard]] static std::string token() { return "sfx-token"; }

    // The `nth` call (from 0) of `method` answers `reply` instead of doing its work.
    void fail(const std::string& method, int nth, StoreReply reply);
    // Replaces the "hpack.start_upload" reply's members with these (others kept).
    void patch_start_reply(nlohmann::json members);

    [[nodiscard]] std::vector<StoreCall> calls() const;
    [[nodiscard]] std::vector<StoreCall> calls(const std::string& method) const;
    // The bytes received for the archive with this MD5, in offset order.
    [[nodiscard]] std::string received(const std::string& md5) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vo::test
