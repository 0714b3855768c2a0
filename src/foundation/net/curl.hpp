#pragma once
// The one place that drives libcurl for every HTTP client of the program (the
// web-service transport, the package manager's registries, archive and tool
// downloads). Each client keeps its own request shape and messages; what they
// share lives here:
//
//   curl::HandlePool pool;                        // or curl::make_easy() for one transfer
//   auto handle = pool.take();
//   curl::ErrorBuffer errors;
//   curl::set_common(handle.get(), url, {.total_timeout = limit}, errors);
//   MyReceiver receiver;                          // a curl::Receiver: status, head, body
//   curl::attach(handle.get(), receiver);
//   const CURLcode code = curl_easy_perform(handle.get());
//   if (code != CURLE_OK) ... errors.message(code)
//
// Proxies come from the environment (http_proxy, https_proxy, no_proxy) and
// TLS uses the system trust store: both are libcurl's defaults, so nothing
// here overrides them.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::foundation::curl {

// curl_global_init, once per process; every handle made here has run it.
void global_init();

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A fresh handle for one transfer; empty when libcurl cannot make one.
[[nodiscard]] Easy make_easy();

// Easy handles kept between requests, so their live connections are reused;
// safe to share between threads.
class HandlePool {
public:
    // A handle on loan; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(HandlePool* pool, CURL* handle) : pool_(pool), handle_(handle) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), handle_(std::exchange(other.handle_, nullptr)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        [[nodiscard]] CURL* get() const { return handle_; }
        explicit operator bool() const { return handle_ != nullptr; }

    private:
        HandlePool* pool_;
        CURL* handle_;
    };

    HandlePool();
    ~HandlePool();
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // A handle with every option back at its default but its connections
    // kept; empty when libcurl cannot make one.
    [[nodiscard]] Lease take();

private:
    void give_back(CURL* handle);

    // More idle handles than this are closed instead of kept.
    static constexpr std::size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

// The handle's error buffer: libcurl writes the detailed reason of a failure here.
class ErrorBuffer {
public:
    [[nodiscard]] char* data() { return text_; }
    // The detailed reason when libcurl gave one, otherwise the code's own text.
    [[nodiscard]] std::string message(CURLcode code) const;

private:
    char text_[CURL_ERROR_SIZE] = {};
};

struct Settings {
    // None: libcurl's own connect limit.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // None: no limit for the whole exchange.
    std::optional<std::chrono::milliseconds> total_timeout;
    // 0: a redirect is returned to the caller as it is.
    int max_redirects = 10;
    // None: no User-Agent header.
    std::optional<std::string> user_agent;
};

// Ends every transfer of the process, those under way and any started later:
// quitting must not wait on a server that does not answer. A transfer that
// sets its own progress function asks `transfers_cancelled()` there too.
void cancel_all_transfers();
[[nodiscard]] bool transfers_cancelled();

// The options every transfer of the program shares: the URL, no signals (the
// transfers run on many threads), `errors` as the error buffer, http and https
// as the only protocols (after a redirect too), a progress function that ends
// the transfer once `cancel_all_transfers()` was called, then `settings`.
void set_common(CURL* handle, const std::string& url, const Settings& settings, ErrorBuffer& errors);

// A list of request header lines.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds one raw line ("Expect:" removes a header libcurl would add itself).
void append(Slist& list, const std::string& line);
// Adds "Name: value"; an empty value is sent as an empty header, not dropped.
void append_header(Slist& list, std::string_view name, std::string_view value);

// The status of "HTTP/1.1 404 Not Found" (clamped to 999; 0 when no digits
// follow the protocol); none when the line is not a status line.
[[nodiscard]] std::optional<std::uint16_t> status_of_line(std::string_view line);

// What a transfer does with the answer: libcurl's header and body callbacks
// end here. The head is followed through 1xx answers and followed redirects,
// so `status` and `head_complete` always describe the answer being read.
class Receiver {
public:
    virtual ~Receiver() = default;

    [[nodiscard]] std::uint16_t status() const { return status_; }
    // The whole head of a final (non-1xx) answer has arrived.
    [[nodiscard]] bool head_complete() const { return head_complete_; }

protected:
    // A new answer begins; `status()` is already its status.
    virtual void on_answer() {}
    // One header field, name and value trimmed.
    virtual void on_field(std::string_view /*name*/, std::string_view /*value*/) {}
    // The head of a final answer is complete; false stops the transfer before
    // its body (libcurl then reports a write error).
    virtual bool on_head() { return true; }
    // A piece of the body; false stops the transfer (libcurl then reports a write error).
    virtual bool on_body(std::string_view piece) = 0;

private:
    friend void attach(CURL* handle, Receiver& receiver);
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);

    std::uint16_t status_ = 0;
    bool head_complete_ = false;
};

// Routes the handle's head and body to `receiver`, which must outlive the transfer.
void attach(CURL* handle, Receiver& receiver);

// Collects the whole body of the answer being read.
class BodyCollector : public Receiver {
public:
    std::string body;

protected:
    bool on_body(std::string_view piece) override;
};

// The status of the last answer libcurl received (0 when none).
[[nodiscard]] long response_code(CURL* handle);

}  // namespace vo::foundation::curl
