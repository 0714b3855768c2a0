/*
 * Stands in for a download service in two halves: a loopback file host that controls how bytes are
 * delivered, and routes on the fake web service that give out build listings and download details.
 * A test puts a file on the host, then passes the returned URL to add_download, which doesn't put
 * the bytes on the host itself. Each half guards its state with its own mutex, as server threads
 * read what the test writes.
 */
#include "support/fake_sidefx.hpp"

#include "support/loopback_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace vo::test {

struct FileHost::Impl {
    mutable std::mutex mutex;
    std::map<std::string, HostedFile> files;
    std::map<std::string, int> counts;
    int authorized = 0;
    std::atomic<bool> stopping{false};
    httplib::Server server;
    std::optional<LoopbackServer> running;  // last: stops before the state it reads goes

    void serve(const std::string& name, const httplib::Request& req, httplib::Response& res) {
        HostedFile file;
        {
            std::lock_guard lock(mutex);
            // Counted before the lookup, so requests for missing files are included. Redirect hops
            // don't pass through here and affect neither counter.
            ++counts[name];
            if (req.has_header("Authorization")) ++authorized;
            auto it = files.find(name);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            // Copied under the lock so that a put under the same name can't alter a response
            // already in progress.
            file = it->second;
        }
        res.status = file.status;
        if (file.status < 200 || file.status > 299) return;
        // Shared ownership is needed because the server calls the provider after this function has
        // returned.
        auto body = std::make_shared<HostedFile>(std::move(file));
        auto provide = [this, body](std::size_t offset, httplib::DataSink& sink) {
            // Bytes are sent only up to `limit`. With 10 bytes, a chunk of 4 and a stall after 6,
            // the calls write 4 bytes at offset 0 and 2 at offset 4, then wait at offset 6. If the
            // length is sent, it still announces all 10.
            const std::size_t limit = body->stall_after.value_or(body->bytes.size());
            if (offset >= limit) {
                if (offset >= body->bytes.size()) {
                    // A chunked response has no length to end it, so the sink must be told that
                    // the body is complete.
                    if (!body->send_length) sink.done();
                    return true;
                }
                // Stalled: keep the connection open and silent.
                while (!stopping && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            }
            if (body->pause.count() > 0) std::this_thread::sleep_for(body->pause);
            const std::size_t chunk = body->chunk == 0 ? limit - offset : std::min(body->chunk, limit - offset);
            return sink.write(body->bytes.data() + offset, chunk);
        };
        if (body->send_length) {
            res.set_content_provider(
                body->bytes.size(), "application/octet-stream",
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
        } else {
            res.set_chunked_content_provider("application/octet-stream", provide);
        }
    }
};

FileHost::FileHost() : impl_(std::make_unique<Impl>()) {
    impl_->server.Get(R"(/f/(.+))", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req.matches[1], req, res);
    });
    impl_->server.Get(R"(/r/(\d+)/(.+))", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        const int hops = std::stoi(req.matches[1]);
        const std::string name = req.matches[2];
        // Each hop lowers the number in the URL: /r/3/x leads to /r/2/x, /r/1/x and then /f/x.
        // Both 0 and 1 go straight to the file.
        res.set_redirect(hops <= 1 ? "/f/" + name : "/r/" + std::to_string(hops - 1) + "/" + name, 302);
    });
    // Comes after the routes are registered, so no request can arrive before its handler exists.
    impl_->running.emplace(impl_->server);
}

// Runs before `impl_` is destroyed, so a stalled provider sees the flag within about 20 ms and
// returns. Otherwise its thread would keep looping for as long as the client stayed connected.
FileHost::~FileHost() { impl_->stopping = true; }

std::string FileHost::put(const std::string& name, HostedFile file) {
    std::lock_guard lock(impl_->mutex);
    // Putting a name again replaces its file but keeps its request count.
    impl_->files[name] = std::move(file);
    return impl_->running->origin() + "/f/" + name;
}

std::string FileHost::redirect_url(const std::string& name, int hops) const {
    return impl_->running->origin() + "/r/" + std::to_string(hops) + "/" + name;
}

int FileHost::requests(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->counts.find(name);
    return it == impl_->counts.end() ? 0 : it->second;
}

int FileHost::authorized_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->authorized;
}

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
        // High half first: the byte 0xAF gives index 10, 'a', then index 15, 'f'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

struct FakeSideFx::State {
    std::mutex mutex;
    std::string builds = R"({"versions":{},"platform":"macosx","cachedAt":"2026-01-01T00:00:00Z"})";
    std::map<std::string, nlohmann::json> downloads;
};

namespace {

std::map<std::string, std::string> query_of(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        // Keys and values are both decoded, with '+' read as a space. A pair without '=' maps to
        // an empty value, and a repeated key keeps its last value.
        out[httplib::detail::decode_url(pair.substr(0, eq), true)] =
            eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
        start = end + 1;
    }
    return out;
}

}  // namespace

FakeSideFx::FakeSideFx(FakeWebService& service) : state_(std::make_shared<State>()) {
    service.route("GET", "/v1/houdini/builds", [state = state_](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        return Reply::json(200, state->builds);
    });
    service.route("GET", "/v1/houdini/download-url", [state = state_](const RecordedRequest& r) {
        auto q = query_of(r.query);
        std::lock_guard lock(state->mutex);
        // The key has the form "houdini|21.0|440" and must be built as in add_download. A missing
        // parameter becomes an empty string and normally ends in the 404; the platform is not
        // considered.
        auto it = state->downloads.find(q["product"] + "|" + q["version"] + "|" + q["build"]);
        if (it == state->downloads.end())
            return Reply::json(404, R"({"error":{"code":"NOT_FOUND","message":"no such build"}})");
        return Reply::json(200, it->second.dump());
    });
}

FakeSideFx::~FakeSideFx() = default;

void FakeSideFx::set_builds(std::string json) {
    std::lock_guard lock(state_->mutex);
    state_->builds = std::move(json);
}

void FakeSideFx::add_download(const std::string& product, const std::string& version, const std::string& build,
                              DownloadEntry entry) {
    nlohmann::json info{{"download_url", entry.url},
                        {"filename", entry.filename},
                        {"hash", entry.hash.value_or(md5_hex(entry.bytes))},
                        {"size", entry.size.value_or(entry.bytes.size())}};
    if (entry.pdb_url) info["pdb_download_url"] = *entry.pdb_url;
    std::lock_guard lock(state_->mutex);
    state_->downloads[product + "|" + version + "|" + build] = std::move(info);
}

}  // namespace vo::test
