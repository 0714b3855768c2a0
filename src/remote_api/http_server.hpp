#pragma once
// A small HTTP/1.1 server for local control traffic, on the application's
// async runtime. Each connection carries one request, is answered and closed.
//
//   auto server = http::Server::bind("127.0.0.1", 0, limits, handlers);  // binds here
//   (*server)->start([](std::optional<std::string> failure) { ... });    // accepts on the runtime
//   (*server)->stop();                                                   // stops accepting
//
// Idle and slow connections cost a socket, never a thread: every read and
// write is asynchronous, and the oldest idle ones make way for new ones. A request's head must arrive whole within a deadline,
// a head line longer than the limit is refused as soon as it passes it, and a
// body is held to its limit whether its length is declared or chunked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vo::remote_api::http {

struct Limits {
    // From the first byte of a connection to the end of its request head.
    std::chrono::milliseconds head_deadline{10'000};
    // For the body, from when the handlers ask for it.
    std::chrono::milliseconds body_deadline{30'000};
    // For writing the response.
    std::chrono::milliseconds write_deadline{10'000};
    std::size_t max_line = 8 * 1024;
    std::size_t max_head = 64 * 1024;
    std::size_t max_body = 4 * 1024 * 1024;
    // Connections held at once; 0: half the process's descriptor limit. At
    // the cap, and whenever the system refuses a connection for want of
    // descriptors, the connection that has waited longest for its head is
    // closed to make room, so idle peers can never crowd out a request.
    std::size_t max_connections = 0;
};

struct Request {
    std::string method;
    // The request target exactly as sent: never percent-decoded.
    std::string target;
    // The target up to its query string.
    std::string path;
    // The peer's IP address as text; empty when the system could not tell.
    std::string peer_address;
    // The request head as received, from the request line to the CRLF that
    // ends the last header line.
    std::string head;
    // Header fields in the order sent, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first field named `name` (case-insensitive), or none.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// A response's body: text of its own, or text shared with others (a listing
// kept between requests), sent from where it lies without a copy.
class Body {
public:
    Body() = default;
    Body(std::string text) : owned_(std::move(text)) {}
    Body(const char* text) : owned_(text) {}
    Body(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

    [[nodiscard]] const char* data() const { return shared_ ? shared_->data() : owned_.data(); }
    [[nodiscard]] std::size_t size() const { return shared_ ? shared_->size() : owned_.size(); }

private:
    std::string owned_;
    std::shared_ptr<const std::string> shared_;
};

struct Response {
    int status = 200;
    // No Content-Type field when empty.
    std::string content_type;
    Body body;
};

struct Handlers {
    // Runs on a runtime worker as soon as the head has arrived, so it must not
    // block for long. A response ends the request; none asks for the body,
    // and then `with_body` answers.
    std::function<std::optional<Response>(const Request&)> head;
    // Runs on the blocking pool with the whole body read.
    std::function<Response(const Request&)> with_body;
    // The answer to a body over the limit.
    std::function<Response()> body_too_large;
};

class Server {
public:
    // Binds and listens on `address`:`port` in the calling thread (port 0:
    // any free one). Nothing is accepted before start().
    [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::error_code> bind(const std::string& address,
                                                                                      std::uint16_t port, Limits limits,
                                                                                      Handlers handlers);
    // Stops accepting, as stop() does.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Accepts connections on the runtime's workers. `ended` runs once, when
    // accepting ends: with no text after stop(), else with the failure.
    void start(std::function<void(std::optional<std::string> failure)> ended);

    // Stops accepting and closes the listener; connections still waiting for
    // their head are dropped, requests under way finish. Does not wait.
    void stop();

    // True once accepting has ended and every connection is closed.
    [[nodiscard]] bool finished() const;

    struct State;

private:
    Server(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}

    std::shared_ptr<State> state_;
    std::uint16_t port_;
};

}  // namespace vo::remote_api::http
