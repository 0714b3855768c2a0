#pragma once
// The HTTP transport under every web request of the application: libcurl with a
// pool of reusable handles (kept connections), proxies from the environment
// (http_proxy, https_proxy, no_proxy) and TLS against the system trust store.
// It knows nothing of the web service: no tokens, retries or JSON.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::foundation::curl {
class HandlePool;
}

namespace vo::api::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name, compared without regard to ASCII case.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A request body read piece by piece, such as a file being uploaded.
struct BodySource {
    std::uint64_t length = 0;
    // Fills at most `max` bytes into `buffer`; 0 means the end. An error text ends the request.
    std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t max)> read;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // At most one of the two bodies; with neither, no body and no Content-Type are sent.
    std::optional<std::string> body;
    std::optional<BodySource> body_source;
    // Called after each piece of a streamed body has been handed to the connection.
    std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
    // When set, the body of a 2xx answer is handed over piece by piece instead of
    // being collected; returning false stops the transfer (a cancel). The body of
    // any other answer is still collected, so failures keep their text.
    std::function<bool(std::string_view piece)> on_body;
    // This request's limit for the whole exchange instead of the client's.
    std::optional<std::chrono::milliseconds> total_timeout;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
    // Set when the head arrived but the body could not be read whole (the
    // connection broke, the time limit ran out, the receiver cancelled).
    std::optional<std::string> body_error;
};

enum class TransportErrorKind {
    Timeout,  // connecting or the whole request ran out of time
    Connect,  // the connection could not be made (refused, unresolvable, TLS handshake)
    Other,
};

// No answer head arrived.
struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Other;
    std::string message;
    // True once any part of the request may have reached the server, so a
    // request that is not idempotent must not be sent again.
    bool request_sent = false;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    // None: no limit for the whole exchange (large downloads).
    std::optional<std::chrono::milliseconds> total_timeout{std::chrono::milliseconds{60'000}};
    // 0: a redirect is returned to the caller as it is.
    int max_redirects = 10;
    // Set on every request; none by default.
    std::optional<std::string> user_agent;
};

// One HTTP client with its own pool of connections; safe to share between threads.
class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] std::expected<Response, TransportError> send(const Request& request) const;

    [[nodiscard]] const ClientOptions& options() const { return options_; }

private:
    ClientOptions options_;
    std::unique_ptr<foundation::curl::HandlePool> pool_;
};

// The body of a reply as text, decoded by its declared character set (UTF-8
// when none, invalid sequences replaced). When the body could not be read:
// "(could not read response body: {}, status was {})". Never fails.
[[nodiscard]] std::string read_error_body(const Response& response);

// The body decoded as above, ignoring any read failure.
[[nodiscard]] std::string body_text(const Response& response);

}  // namespace vo::api::http
