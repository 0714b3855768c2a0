/*
 * Serves a package API on a loopback server, where each POST to "/api/" is a form whose "json"
 * field names a method and its arguments and whose "data" field may carry bytes. A call is
 * recorded first, then matched against planned failures, then checked for its token and only then
 * carried out. Starting an upload ties a new token to an MD5, and chunks sent with that token
 * build up the bytes held for it. While the object lives, VO_SIDEFX_SITE_URL points at it, so it
 * must exist before the code under test reads that variable.
 */
#include "support/fake_package_store.hpp"

#include "support/fake_sidefx.hpp"
#include "support/loopback_server.hpp"

#include <httplib.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace vo::test {

struct FakePackageStore::State {
    mutable std::mutex mutex;
    httplib::Server server;
    std::unique_ptr<LoopbackServer> running;
    std::vector<StoreCall> calls;
    // The count starts at 0 and runs separately for each method.
    std::map<std::string, std::map<int, StoreReply>> failures;  // method -> nth -> reply
    std::map<std::string, int> seen;                            // method -> calls so far
    nlohmann::json start_patch = nlohmann::json::object();
    std::map<std::string, std::string> uploads;  // token -> md5
    // Keyed by checksum and not by token, so a second upload of the same file resumes from what
    // the first one left.
    std::map<std::string, std::string> bytes;    // md5 -> bytes held
    std::optional<std::string> saved_site;

    httplib::Response& answer(httplib::Response& res, const StoreReply& reply) {
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
        return res;
    }

    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        StoreCall call;
        call.content_type = req.get_header_value("Content-Type");
        call.authorization = req.get_header_value("Authorization");
        call.referer = req.get_header_value("Referer");
        // The form's fields in the order they arrive.
        std::vector<httplib::MultipartFormData> fields;
        // The first callback opens a field and the second may run several times for one field, so
        // content is appended to the last field opened.
        reader(
            [&](const httplib::MultipartFormData& field) {
                fields.push_back(field);
                return true;
            },
            [&](const char* data, std::size_t length) {
                fields.back().content.append(data, length);
                return true;
            });
        for (const auto& field : fields) {
            call.field_names.push_back(field.name);
            if (field.name == "json") {
                call.json_text = field.content;
                call.json_filename = field.filename;
                call.json_content_type = field.content_type;
            } else if (field.name == "data") {
                call.data = field.content;
                call.data_filename = field.filename;
                call.data_content_type = field.content_type;
            }
        }
        // With exceptions turned off, text that is not JSON gives a discarded value, which fails
        // the array test below. Such a call is still recorded.
        const auto parsed = nlohmann::json::parse(call.json_text, nullptr, false);
        if (parsed.is_array() && parsed.size() == 3) {
            call.method = parsed[0].is_string() ? parsed[0].get<std::string>() : "";
            call.positional = parsed[1];
            call.keywords = parsed[2];
        }

        std::lock_guard lock(mutex);
        calls.push_back(call);
        // Takes the count before raising it, so the first call is number 0. Calls that are refused
        // count too: a failure planned for number 1 hits the second call whatever became of the
        // first.
        const int nth = seen[call.method]++;
        if (auto m = failures.find(call.method); m != failures.end()) {
            if (auto f = m->second.find(nth); f != m->second.end()) {
                answer(res, f->second);
                return;
            }
        }
        // Checked after the planned failures, so those are answered even to a call with a wrong
        // token.
        if (call.authorization != "Bearer " + token()) {
            answer(res, {401, R"({"error":"bad token"})"});
            return;
        }
        if (call.method == "hpack.reserve_package_name") {
            answer(res, {200, R"({"reserved":true})"});
        } else if (call.method == "hpack.start_upload") {
            const std::string md5 = call.positional.at(3).get<std::string>();
            // Uploads are never removed, so the size gives a fresh token each time: "upload-1",
            // then "upload-2".
            const std::string upload = "upload-" + std::to_string(uploads.size() + 1);
            uploads[upload] = md5;
            // A checksum not seen before gets an empty entry here, so its reply reports a partial
            // size of 0 and no partial checksum.
            const std::string& held = bytes[md5];
            nlohmann::json reply = {{"token", upload}, {"partial_upload_size", held.size()}};
            if (!held.empty()) reply["partial_upload_md5_checksum"] = md5_hex(held);
            // Merged last, so a test's members replace the computed ones of the same name.
            for (const auto& [key, value] : start_patch.items()) reply[key] = value;
            answer(res, {200, reply.dump()});
        } else if (call.method == "hpack.upload_chunk") {
            auto upload = uploads.find(call.positional.at(0).get<std::string>());
            const auto offset = call.positional.at(1).get<std::size_t>();
            if (upload == uploads.end() || !call.data) {
                answer(res, {400, "unknown upload"});
                return;
            }
            std::string& held = bytes[upload->second];
            // Cuts back to the offset before appending, so a chunk sent again replaces its bytes
            // instead of doubling them: with 10 bytes held and offset 6, the last 4 are dropped.
            // An offset past the end fills the gap with zero bytes.
            held.resize(offset);
            held += *call.data;
            answer(res, {200, "", "application/octet-stream"});
        } else {
            answer(res, {404, "no such method"});
        }
    }
};

FakePackageStore::FakePackageStore(FakeWebService& service) : state_(std::make_shared<State>()) {
    // The server lives inside the state, so a handler that owned the state would form a cycle and
    // it would never be freed.
    std::weak_ptr<State> weak = state_;
    state_->server.Post(
        "/api/", [weak](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            if (auto state = weak.lock()) state->serve(req, res, reader);
        });
    state_->running = std::make_unique<LoopbackServer>(state_->server);
    service.route("POST", "/v1/storage/{}/sidefx-token",
                  [](const RecordedRequest&) { return Reply::json(200, R"({"access_token":"sfx-token","ttl":60})"); });
    // Remembers the earlier value before it is overwritten. An unset variable stays nullopt, which
    // the destructor tells apart from an empty one.
    if (const char* site = std::getenv("VO_SIDEFX_SITE_URL")) state_->saved_site = site;
    ::setenv("VO_SIDEFX_SITE_URL", origin().c_str(), 1);
}

FakePackageStore::~FakePackageStore() {
    if (state_->saved_site) ::setenv("VO_SIDEFX_SITE_URL", state_->saved_site->c_str(), 1);
    else ::unsetenv("VO_SIDEFX_SITE_URL");
    // Stops the server while this object still holds the state, so that a handler does not end up
    // releasing it.
    state_->running.reset();
}

std::string FakePackageStore::origin() const { return state_->running->origin(); }

void FakePackageStore::fail(const std::string& method, int nth, StoreReply reply) {
    std::lock_guard lock(state_->mutex);
    // A second plan for the same method and number replaces the first. Counts only go up, so a
    // number already passed has no effect.
    state_->failures[method][nth] = std::move(reply);
}

void FakePackageStore::patch_start_reply(nlohmann::json members) {
    std::lock_guard lock(state_->mutex);
    state_->start_patch = std::move(members);
}

std::vector<StoreCall> FakePackageStore::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<StoreCall> FakePackageStore::calls(const std::string& method) const {
    std::vector<StoreCall> out;
    // Works on the copy that calls() returns, so moving out of it leaves the record intact. The
    // mutex must not be held here, since calls() locks it and it is not recursive.
    for (auto& call : calls())
        if (call.method == method) out.push_back(std::move(call));
    return out;
}

std::string FakePackageStore::received(const std::string& md5) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->bytes.find(md5);
    // An unknown checksum and an upload started without any chunk both give an empty string.
    return it == state_->bytes.end() ? std::string() : it->second;
}

}  // namespace vo::test
