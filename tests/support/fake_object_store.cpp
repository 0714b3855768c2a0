/*
 * Accepts HTTP PUTs below "/o/" on a loopback server, records each one and keeps the bodies it
 * accepts. A test sets up required headers or queued answers, sends to the address from url(),
 * then reads back what arrived. Requests are handled on the server's side while the test calls in
 * from its own thread, so the shared records are guarded by one mutex.
 */
#include "support/fake_object_store.hpp"

#include "support/loopback_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace vo::test {

namespace {

bool same_name(const std::string& a, const std::string& b) {
    // The sizes are compared first because equal would otherwise read past the end of a shorter
    // second name.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string fmt_percent(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The high four bits give the first digit and the low four the second: a space, 0x20, becomes
    // "%20".
    return {'%', kHex[c >> 4], kHex[c & 15]};
}

}  // namespace

std::optional<std::string> FakeObjectStore::Put::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return v;
    return std::nullopt;
}

struct FakeObjectStore::Impl {
    mutable std::mutex mutex;
    std::vector<Put> puts;
    std::deque<Answer> answers;
    std::map<std::string, std::map<std::string, std::string>> required;
    std::map<std::string, std::string> objects;
    httplib::Server server;
    // Declared after the server it was built with, so it is destroyed before it.
    std::unique_ptr<LoopbackServer> running;

    void put(const httplib::Request& req, httplib::Response& res) {
        const std::string key = req.path.substr(3);  // after "/o/"
        Put seen{key, {}, req.body.size()};
        for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
        std::lock_guard lock(mutex);
        // Recorded before the outcome is known, so refused PUTs are listed as well.
        puts.push_back(seen);
        Answer answer;
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        } else if (auto it = required.find(key); it != required.end()) {
            // A missing header yields nullopt, which differs from every required value and so is
            // refused like a wrong one.
            for (const auto& [name, value] : it->second)
                if (seen.header(name) != value) answer = {403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"};
        }
        // A refused PUT leaves an object stored earlier under the same key untouched.
        if (answer.status >= 200 && answer.status < 300) objects[key] = req.body;
        res.status = answer.status;
        if (!answer.body.empty()) res.set_content(answer.body, "application/xml");
    }
};

FakeObjectStore::FakeObjectStore() : impl_(std::make_unique<Impl>()) {
    // The route is in place before the server starts, so no request can come in without a handler.
    impl_->server.Put(R"(/o/.+)",
                      [this](const httplib::Request& req, httplib::Response& res) { impl_->put(req, res); });
    impl_->running = std::make_unique<LoopbackServer>(impl_->server);
}

// Stops serving while the mutex and the records that a handler uses still exist.
FakeObjectStore::~FakeObjectStore() { impl_->running.reset(); }

std::string FakeObjectStore::url(const std::string& key) const {
    std::string path;
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        // Slashes stay as they are so the key keeps its path segments: "a b/c.zip" becomes
        // "a%20b/c.zip".
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') path += static_cast<char>(c);
        else path += fmt_percent(c);
    }
    return impl_->running->origin() + "/o/" + path + "?X-Amz-Signature=fake";
}

void FakeObjectStore::require_headers(const std::string& key, std::map<std::string, std::string> headers) {
    std::lock_guard lock(impl_->mutex);
    impl_->required[key] = std::move(headers);
}

void FakeObjectStore::enqueue(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers.push_back(std::move(answer));
}

std::vector<FakeObjectStore::Put> FakeObjectStore::puts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->puts;
}

std::optional<std::string> FakeObjectStore::object(const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->objects.find(key);
    // Nullopt means nothing was accepted, while an accepted empty body gives an empty string.
    if (it == impl_->objects.end()) return std::nullopt;
    return it->second;
}

}  // namespace vo::test
