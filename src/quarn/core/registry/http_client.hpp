#pragma once
// The package manager's HTTP client: every registry request and archive or
// tool download starts from `client_builder`, so they all carry the same user
// agent and a whole-request time limit.
//
//   auto client = http::client_builder(http::kRegistryTimeLimit)
//                     .default_header("Authorization", "Bearer " + token, http::Sensitive::Yes)
//                     .build();
//   if (!client) ...                                  // client.error() is the client's text
//   auto reply = (*client)->get(url, http::BodyPolicy::SkipOnError);
//   if (!reply) ...                                   // nothing arrived: reply.error().message
//   if (reply->status >= 400) ...                     // http::status_error(*reply)
//
// Redirects are followed (up to 10, http and https only), proxies come from
// the environment (http_proxy, https_proxy, no_proxy) and TLS uses the system
// trust store. Default headers are never sent to another host after a
// redirect. A refused or reset connection is tried again after a wait;
// nothing else is.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::foundation::curl {
class HandlePool;
}

namespace quarn::core::http {

inline constexpr std::string_view kUserAgent = "quarn/0.31.1";
inline constexpr std::chrono::milliseconds kRegistryTimeLimit{30'000};
inline constexpr std::chrono::milliseconds kDownloadTimeLimit{300'000};

// The time limit of a registry's questions: kRegistryTimeLimit, or
// VO_REGISTRY_TIMEOUT_MS when that is a positive whole number of milliseconds
// below it.
[[nodiscard]] std::chrono::milliseconds registry_time_limit();

enum class Sensitive { No, Yes };

struct DefaultHeader {
    std::string name;
    std::string value;
    Sensitive sensitive = Sensitive::No;  // never written to a log or a debug text
};

// What to do with the body of an answer whose status is 400 or above.
enum class BodyPolicy {
    Read,         // collect it like any other body
    SkipOnError,  // stop the transfer once the head says 4xx/5xx; the body stays empty
};

struct Response {
    std::uint16_t status = 0;
    std::string url;   // the URL that was asked for
    std::string body;  // the whole body (empty when skipped)
    // The head arrived but the body could not be read whole (cut short, time
    // limit): the client's error text.
    std::optional<std::string> body_error;
    // The body_error is the time limit running out: the server stopped
    // sending, which says more about the server than about this request.
    bool time_limit_reached = false;
};

// The request could not be sent or no answer head arrived: a URL that does
// not parse, no connection, the time limit, TLS.
struct TransportError {
    std::string message;
};

class Client;

// Client settings that the caller may extend before building.
class ClientBuilder {
public:
    explicit ClientBuilder(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

    ClientBuilder& default_header(std::string name, std::string value, Sensitive sensitive = Sensitive::No);

    // Fails with the client's text when a default header cannot be sent as it is.
    [[nodiscard]] std::expected<std::shared_ptr<const Client>, std::string> build() const;

private:
    std::chrono::milliseconds time_limit_;
    std::vector<DefaultHeader> headers_;
};

// User-Agent "quarn/0.31.1" and `time_limit` for connecting, sending and
// reading the whole answer.
[[nodiscard]] ClientBuilder client_builder(std::chrono::milliseconds time_limit);

// One client with its own pool of kept connections; safe to share between threads.
class Client {
public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One GET. The URL must be absolute, http or https, and name a host. It
    // waits for one of the process's transfer places (transfer_slots.hpp), and
    // a refused or reset connection is tried again, three attempts in all.
    [[nodiscard]] std::expected<Response, TransportError> get(const std::string& url,
                                                              BodyPolicy policy = BodyPolicy::Read) const;

    [[nodiscard]] std::chrono::milliseconds time_limit() const { return time_limit_; }

private:
    friend class ClientBuilder;
    Client(std::chrono::milliseconds time_limit, std::vector<DefaultHeader> headers);
    std::expected<Response, TransportError> get_once(const std::string& url, BodyPolicy policy, int& code_out) const;

    std::chrono::milliseconds time_limit_;
    std::vector<DefaultHeader> headers_;
    std::unique_ptr<vo::foundation::curl::HandlePool> pool_;
};

// A header value as the client accepts it: no control byte other than tab
// (0x00-0x08, 0x0A-0x1F, 0x7F). The error is the client's own text.
[[nodiscard]] std::expected<void, std::string> check_header_value(std::string_view value);

// "HTTP status 500 Internal Server Error for url (http://host/path)".
[[nodiscard]] std::string status_error(const Response& response);

// What a request met, without the request: the text after "for url (<url>): "
// in the client's errors, or the whole text when it names no URL.
[[nodiscard]] std::string_view failure_reason(std::string_view error);

// Origin of an absolute http or https URL: scheme and host lower-cased, the
// port always present ("https://example.com:443"). None when the URL does not
// parse, is of another scheme or names no host.
[[nodiscard]] std::optional<std::string> origin_of(std::string_view url);

// An http URL whose host is a loopback address (127.0.0.0/8, [::1], localhost).
[[nodiscard]] bool is_loopback_http(std::string_view url);

}  // namespace quarn::core::http
