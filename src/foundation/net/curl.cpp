/*
 * Lends out libcurl easy handles for reuse, gives them the shared options and turns libcurl's
 * callbacks into virtual calls on a Receiver. A caller takes a handle, runs set_common and attach
 * on it, then performs the transfer itself; both must come after take, which resets a reused
 * handle. During the transfer header_callback follows status and head, and write_callback passes
 * the body on. One process-wide atomic flag, polled by the progress callback, ends the transfers
 * that set_common prepared.
 */
#include "foundation/net/curl.hpp"

#include "foundation/text/trim.hpp"

#include <algorithm>
#include <atomic>

namespace vo::foundation::curl {
namespace {

std::atomic<bool> cancelled{false};

// libcurl calls this between reads, and at least once a second while idle.
int abort_when_cancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return transfers_cancelled() ? 1 : 0;
}

}  // namespace

void cancel_all_transfers() { cancelled.store(true); }
bool transfers_cancelled() { return cancelled.load(); }

void global_init() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy make_easy() {
    global_init();
    return Easy(curl_easy_init());
}

// The library (and TLS with it) is set up by the first transfer, not by the
// pool: a run that never goes online never pays for it.
HandlePool::HandlePool() = default;

// Closes idle handles only. A lease keeps a plain pointer to the pool and returns its handle
// through it, so every lease must end before the pool does.
HandlePool::~HandlePool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

HandlePool::Lease::~Lease() {
    if (handle_) pool_->give_back(handle_);
}

HandlePool::Lease HandlePool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            CURL* handle = idle_.back();
            idle_.pop_back();
            // The reset also drops the pointers to the last borrower's error buffer and receiver,
            // which may no longer exist.
            curl_easy_reset(handle);  // keeps the handle's live connections
            return Lease(this, handle);
        }
    }
    // Runs outside the lock, so a slow first set-up does not block threads that return handles.
    global_init();
    return Lease(this, curl_easy_init());
}

void HandlePool::give_back(CURL* handle) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(handle);
    else curl_easy_cleanup(handle);
}

std::string ErrorBuffer::message(CURLcode code) const {
    return text_[0] != '\0' ? std::string(text_) : std::string(curl_easy_strerror(code));
}

void set_common(CURL* handle, const std::string& url, const Settings& settings, ErrorBuffer& errors) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors.data());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Progress calls are off by default; without this line the cancel check would never run.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_when_cancelled);
    if (settings.connect_timeout)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    if (settings.total_timeout)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
    // A negative count also leaves redirects off; passed on to libcurl, -1 would mean no limit.
    if (settings.max_redirects > 0) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
    }
    if (settings.user_agent) curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent->c_str());
}

void append(Slist& list, const std::string& line) {
    // On failure libcurl returns null and the old list stays owned as it was. On success the
    // result is normally the same head, so ownership is released first; a plain reset would free
    // the list just extended.
    if (curl_slist* next = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        list.reset(next);
    }
}

void append_header(Slist& list, std::string_view name, std::string_view value) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line(name);
    if (value.empty()) {
        line += ';';
    } else {
        line += ": ";
        line += value;
    }
    append(list, line);
}

std::optional<std::uint16_t> status_of_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    unsigned status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
        // Clamping at each digit keeps the sum from overflowing: "12345" goes 1, 12, 123, 999,
        // 999.
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            status = std::min(status * 10 + static_cast<unsigned>(line[i] - '0'), 999u);
    }
    return static_cast<std::uint16_t>(status);
}

std::size_t Receiver::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
    auto* r = static_cast<Receiver*>(self);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (auto status = status_of_line(line)) {
        // A new answer begins (after a 1xx or a followed redirect): forget the last one.
        r->status_ = *status;
        r->head_complete_ = false;
        r->on_answer();
        return n;
    }
    const std::string_view content = text::trim_ascii(line);
    if (content.empty()) {
        // The blank line after a 100 Continue ends no final head. A redirect about to be followed
        // does get here, so on_head may run once per hop.
        if (r->status_ >= 200) {
            r->head_complete_ = true;
            if (!r->on_head()) return 0;
        }
        return n;
    }
    if (auto colon = content.find(':'); colon != std::string_view::npos)
        r->on_field(text::trim_ascii(content.substr(0, colon)), text::trim_ascii(content.substr(colon + 1)));
    return n;
}

std::size_t Receiver::write_callback(char* data, std::size_t size, std::size_t count, void* self) {
    const std::size_t n = size * count;
    // A count of 0 would pass as success for an empty piece, hence the explicit error value.
    return static_cast<Receiver*>(self)->on_body(std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
}

void attach(CURL* handle, Receiver& receiver) {
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Receiver::header_callback);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &receiver);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Receiver::write_callback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
}

bool BodyCollector::on_body(std::string_view piece) {
    body.append(piece);
    return true;
}

long response_code(CURL* handle) {
    // Stays 0 if libcurl writes nothing, as with a null handle.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace vo::foundation::curl
