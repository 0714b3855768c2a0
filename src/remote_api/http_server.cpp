#include "remote_api/http_server.hpp"

#include "foundation/log/log.hpp"
#include "foundation/process/task_runtime.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Asio's scheduler trips GCC's null-dereference analysis once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

namespace vo::remote_api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace log = vo::foundation::log;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::remote_api::server";
constexpr std::size_t kReadChunk = 16 * 1024;
// After the answer, how long a peer may go on sending before the socket
// closes: closing with unread bytes resets the connection, and the peer may
// then lose the answer (a refused body is usually still on its way).
constexpr std::chrono::milliseconds kLinger{2'000};
// A failed accept for want of descriptors or memory is tried again after this,
// or after kEvictedRetry once an idle connection was told to close.
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::chrono::milliseconds kEvictedRetry{1};

std::size_t default_connection_cap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 2);
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string text_of(beast::string_view view) { return std::string(view.data(), view.size()); }

std::string_view reason(int status) {
    const auto phrase = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    const std::string_view text(phrase.data(), phrase.size());
    return text.empty() || text.front() == '<' ? std::string_view("Unknown") : text;
}

bool retry_later(const error_code& ec) {
    namespace err = asio::error;
    return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
           ec == err::connection_aborted || ec == error_code(ENFILE, boost::system::system_category()) ||
           ec == error_code(EPROTO, boost::system::system_category());
}

// A handler that throws fails only its own request.
template <typename R, typename F>
R guarded(F&& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        log::error(kTarget, "Remote API: request failed: {}", e.what());
    } catch (...) {
        log::error(kTarget, "Remote API: request failed");
    }
    return Response{500, {}, {}};
}

// A fault in what the peer sent, as opposed to the connection failing.
bool malformed(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return &value;
    return nullptr;
}

class Connection;

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(asio::io_context& context, Limits l, Handlers h)
        : io(context),
          strand(asio::make_strand(context)),
          acceptor(strand),
          retry(strand),
          limits(l),
          handlers(std::move(h)) {}

    void accept();
    void on_accept(const error_code& ec, tcp::socket socket);
    void end(std::optional<std::string> failure);
    void stop();
    // Tells the oldest connection still waiting for its head (or draining)
    // to close; false when there is none.
    bool evict_oldest_idle();

    asio::io_context& io;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    const Limits limits;
    const Handlers handlers;

    // Touched on `strand` only.
    std::function<void(std::optional<std::string>)> ended;
    bool stopping = false;

    std::atomic<bool> accepting_ended{false};
    std::atomic<std::size_t> live{0};
    std::mutex mutex;
    std::uint64_t next_id = 0;
    // By id, so in order of acceptance.
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
    std::size_t cap = 0;
};

// One connection: its request head, the handlers' answer (after the body when
// they ask for it), the answer written, then a short drain and the close.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server::State> server, tcp::socket socket, std::uint64_t id)
        : server_(std::move(server)), stream_(std::move(socket)), id_(id) {}

    ~Connection() {
        {
            std::lock_guard lock(server_->mutex);
            server_->connections.erase(id_);
        }
        server_->live.fetch_sub(1);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void run() {
        error_code ec;
        auto peer = stream_.socket().remote_endpoint(ec);
        if (!ec) request_.peer_address = peer.address().to_string();
        head_parser_.emplace();
        // The declared length is judged after the handlers have seen the head.
        head_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        head_parser_->header_limit(static_cast<std::uint32_t>(limits().max_head));
        // Reads and writes below first try without waiting (most requests
        // arrive whole with the connection, most answers fit the socket's
        // buffer): waiting through the reactor costs a hop to another thread.
        stream_.socket().non_blocking(true, ec);
        // One deadline for the whole head, however the peer spaces its bytes.
        stream_.expires_after(limits().head_deadline);
        take_head();
    }

    // Waiting for its head or draining, and not yet told to close.
    [[nodiscard]] bool idle() const { return idle_.load() && !evicted_.load(); }
    // Closes the connection if it is still idle when its strand gets to it.
    void evict() {
        evicted_.store(true);
        abandon_if_idle();
    }

    // Drops the connection when it has not yet sent its head or is only
    // being drained; a request being handled goes on.
    void abandon_if_idle() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->phase_ == Phase::Head || self->phase_ == Phase::Draining) self->stream_.cancel();
        });
    }

private:
    enum class Phase { Head, Handling, Body, Writing, Draining };
    enum class Scan { NeedMore, Complete, TooLong };

    const Limits& limits() const { return server_->limits; }

    // Finds the blank line that ends the head, refusing any line, or the
    // head as a whole, as soon as it grows past its limit.
    Scan scan_head() {
        if (head_found_) return Scan::Complete;
        const char* data = static_cast<const char*>(buffer_.data().data());
        const std::size_t size = buffer_.size();
        while (scanned_ < size) {
            const void* found = std::memchr(data + scanned_, '\n', size - scanned_);
            if (found == nullptr) {
                scanned_ = size;
                break;
            }
            const auto eol = static_cast<std::size_t>(static_cast<const char*>(found) - data);
            const std::size_t length = eol - line_start_;
            if (length > limits().max_line) return Scan::TooLong;
            scanned_ = eol + 1;
            const bool blank = length == 0 || (length == 1 && data[line_start_] == '\r');
            line_start_ = scanned_;
            if (blank && eol > 1) {
                if (scanned_ > limits().max_head) return Scan::TooLong;
                head_found_ = true;
                return Scan::Complete;
            }
        }
        if (size - line_start_ > limits().max_line || size > limits().max_head) return Scan::TooLong;
        return Scan::NeedMore;
    }

    void take_head() {
        for (Scan scan = scan_head(); scan != Scan::Complete; scan = scan_head()) {
            if (scan == Scan::TooLong) return answer(Response{400, {}, {}});
            error_code ec;
            const std::size_t n = stream_.socket().read_some(buffer_.prepare(kReadChunk), ec);
            if (ec == asio::error::would_block) return wait_for_more();
            // An early close or a reset: there is no one to answer.
            if (ec) return close();
            buffer_.commit(n);
        }
        error_code ec;
        const std::size_t used = head_parser_->put(buffer_.data(), ec);
        if (ec == bhttp::error::need_more) return wait_for_more();
        if (ec || !head_parser_->is_header_done()) return answer(Response{400, {}, {}});
        request_.head.assign(static_cast<const char*>(buffer_.data().data()), used);
        buffer_.consume(used);
        const auto& message = head_parser_->get();
        request_.method = text_of(message.method_string());
        request_.target = text_of(message.target());
        request_.path = request_.target.substr(0, request_.target.find('?'));
        for (const auto& field : message)
            request_.headers.emplace_back(text_of(field.name_string()), text_of(field.value()));
        handle_head();
    }

    void wait_for_more() {
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    // A deadline, an early close or a reset: there is no one to answer.
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->take_head();
                                });
    }

    void handle_head() {
        phase_ = Phase::Handling;
        idle_.store(false);
        auto early = guarded<std::optional<Response>>([&] { return server_->handlers.head(request_); });
        if (early) return answer(std::move(*early));

        if (head_parser_->is_done()) return handle_body();
        if (auto declared = head_parser_->content_length(); declared && *declared > limits().max_body)
            return answer(server_->handlers.body_too_large());
        body_parser_.emplace(std::move(*head_parser_));
        head_parser_.reset();
        // Counts every body byte, chunked or not.
        body_parser_->body_limit(limits().max_body);
        const std::string* expect = request_.header("Expect");
        if (expect != nullptr && iequals(*expect, "100-continue")) {
            head_ = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(limits().write_deadline);
            asio::async_write(stream_, asio::buffer(head_),
                              [self = shared_from_this()](const error_code& ec, std::size_t) {
                                  if (ec) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        phase_ = Phase::Body;
        // What has already arrived (usually the whole body) is taken at once;
        // only the rest is waited for.
        body_parser_->eager(true);
        error_code ec;
        if (buffer_.size() > 0) {
            buffer_.consume(body_parser_->put(buffer_.data(), ec));
            if (ec == bhttp::error::need_more) ec = {};
        }
        if (ec || body_parser_->is_done()) return body_read(ec);
        stream_.expires_after(limits().body_deadline);
        bhttp::async_read(stream_, buffer_, *body_parser_,
                          [self = shared_from_this()](const error_code& read, std::size_t) { self->body_read(read); });
    }

    void body_read(const error_code& ec) {
        if (ec == bhttp::error::body_limit) return answer(server_->handlers.body_too_large());
        if (malformed(ec)) return answer(Response{400, {}, {}});
        // A deadline, an early close or a reset: there is no one to answer.
        if (ec) return close();
        request_.body = std::move(body_parser_->get().body());
        body_parser_.reset();
        handle_body();
    }

    // The handler may block (database, files, child processes): it runs on
    // the blocking pool. No operation is pending on the socket meanwhile, so
    // the answer is sent from there when the socket takes it whole, sparing
    // the client a hop back to a worker; the rest goes back to this
    // connection's strand.
    void handle_body() {
        phase_ = Phase::Handling;
        stream_.expires_never();
        foundation::Runtime::global().post_blocking([self = shared_from_this()] {
            self->render(guarded<Response>([&] { return self->server_->handlers.with_body(self->request_); }));
            auto sent = self->send_now();
            asio::post(self->stream_.get_executor(), [self, sent] { self->after_send(sent); });
        });
    }

    // Sends as much of the answer as the socket takes now and, when that is
    // all of it, ends the sending side so the peer sees the end at once. None
    // when the peer is gone.
    std::optional<std::size_t> send_now() {
        const int fd = stream_.socket().native_handle();
        const std::size_t total = head_.size() + body_.size();
        std::size_t sent = 0;
        while (sent < total) {
            const auto unsent = unsent_from(sent);
            std::array<iovec, 2> parts{};
            for (std::size_t i = 0; i < unsent.size(); ++i)
                parts[i] = {const_cast<void*>(unsent[i].data()), unsent[i].size()};
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = parts.size();
            const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == total) ::shutdown(fd, SHUT_WR);
        return sent;
    }

    // The head and the body from byte `from` of the two on: the body goes out
    // from where the handler left it, never copied behind the head.
    [[nodiscard]] std::array<asio::const_buffer, 2> unsent_from(std::size_t from) const {
        const std::size_t in_head = std::min(from, head_.size());
        const std::size_t in_body = from - in_head;
        return {asio::buffer(head_.data() + in_head, head_.size() - in_head),
                asio::buffer(body_.data() + in_body, body_.size() - in_body)};
    }

    void after_send(std::optional<std::size_t> sent) {
        if (!sent) return close();
        if (*sent == head_.size() + body_.size()) return drain();
        write(*sent);
    }

    void render(Response response) {
        head_ = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
        if (!response.content_type.empty()) head_ += fmt::format("Content-Type: {}\r\n", response.content_type);
        head_ += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
        if (request_.method != "HEAD") body_ = std::move(response.body);
    }

    void answer(Response response) {
        phase_ = Phase::Writing;
        render(std::move(response));
        after_send(send_now());
    }

    // Writes the answer from byte `from` on.
    void write(std::size_t from) {
        phase_ = Phase::Writing;
        stream_.expires_after(limits().write_deadline);
        // Each turn offers the socket all that is left: the default of 64 KiB
        // a turn costs a trip through the reactor for every 64 KiB of a long answer.
        const auto all_left = [](const error_code& ec, std::size_t) -> std::size_t {
            return ec ? 0 : std::numeric_limits<std::size_t>::max();
        };
        asio::async_write(stream_, unsent_from(from), all_left,
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                          });
    }

    void drain() {
        phase_ = Phase::Draining;
        idle_.store(true);
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLinger);
        drain_more();
    }

    void drain_more() {
        stream_.async_read_some(asio::buffer(scrap_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) return self->close();
            self->drain_more();
        });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    std::shared_ptr<Server::State> server_;
    beast::tcp_stream stream_;
    const std::uint64_t id_;
    Phase phase_ = Phase::Head;
    std::atomic<bool> idle_{true};
    std::atomic<bool> evicted_{false};
    beast::flat_buffer buffer_;
    std::size_t scanned_ = 0;
    std::size_t line_start_ = 0;
    bool head_found_ = false;
    std::optional<bhttp::request_parser<bhttp::empty_body>> head_parser_;
    std::optional<bhttp::request_parser<bhttp::string_body>> body_parser_;
    Request request_;
    std::string head_;
    Body body_;
    std::array<char, 4096> scrap_{};
};

void Server::State::accept() {
    acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
        self->on_accept(ec, std::move(socket));
    });
}

void Server::State::on_accept(const error_code& ec, tcp::socket socket) {
    if (stopping) return end(std::nullopt);
    if (!ec) {
        // Asio accepts without close-on-exec.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        const std::size_t open = live.fetch_add(1);
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex);
            const std::uint64_t id = next_id++;
            connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), id);
            connections.emplace(id, connection);
        }
        if (open >= cap) evict_oldest_idle();
        connection->run();
        return accept();
    }
    if (retry_later(ec)) {
        // Out of descriptors: an idle connection gives up its own.
        const bool evicted =
            (ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category())) &&
            evict_oldest_idle();
        retry.expires_after(evicted ? kEvictedRetry : kAcceptRetry);
        retry.async_wait([self = shared_from_this()](const error_code&) {
            if (self->stopping) return self->end(std::nullopt);
            self->accept();
        });
        return;
    }
    error_code ignored;
    acceptor.close(ignored);
    end(ec.message());
}

bool Server::State::evict_oldest_idle() {
    std::shared_ptr<Connection> oldest;
    // A connection that ends meanwhile may find its last owner here, and its
    // destructor takes the lock: every reference taken under the lock is
    // given up after it.
    std::vector<std::shared_ptr<Connection>> passed;
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, weak] : connections) {
            auto connection = weak.lock();
            if (!connection) continue;
            if (connection->idle()) {
                oldest = std::move(connection);
                break;
            }
            passed.push_back(std::move(connection));
        }
    }
    passed.clear();
    if (!oldest) return false;
    oldest->evict();
    return true;
}

void Server::State::end(std::optional<std::string> failure) {
    if (accepting_ended.exchange(true)) return;
    auto callback = std::move(ended);
    ended = nullptr;
    if (callback) callback(std::move(failure));
}

void Server::State::stop() {
    // On the acceptor's strand, where a new connection's first steps run.
    asio::post(strand, [self = shared_from_this()] {
        if (self->stopping) return;
        self->stopping = true;
        error_code ignored;
        // A pending accept then ends with "aborted" and its handler ends the loop.
        self->acceptor.close(ignored);
        self->retry.cancel();
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(self->mutex);
            for (const auto& [id, weak] : self->connections)
                if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
        for (const auto& connection : open) connection->abandon_if_idle();
    });
}

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(const std::string& address, std::uint16_t port,
                                                                     Limits limits, Handlers handlers) {
    auto state = std::make_shared<State>(foundation::Runtime::global().io(), limits, std::move(handlers));
    state->cap = limits.max_connections != 0 ? limits.max_connections : default_connection_cap();
    error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
    const tcp::endpoint endpoint(ip, port);
    auto failed = [&] {
        error_code ignored;
        state->acceptor.close(ignored);
        return std::unexpected(std::error_code(ec.value(), std::system_category()));
    };
    // Opened close-on-exec (Asio's own open is not): a program the
    // application starts must never hold the port, or the next start of the
    // application could not listen on it while that program runs.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    state->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return failed();
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let another process share the
    // port and take its requests.
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failed();
    state->acceptor.bind(endpoint, ec);
    if (ec) return failed();
    state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed();
    const std::uint16_t bound = state->acceptor.local_endpoint(ec).port();
    if (ec) return failed();
    return std::unique_ptr<Server>(new Server(std::move(state), bound));
}

Server::~Server() { state_->stop(); }

void Server::start(std::function<void(std::optional<std::string> failure)> ended) {
    asio::post(state_->strand, [state = state_, ended = std::move(ended)]() mutable {
        state->ended = std::move(ended);
        if (state->stopping) return state->end(std::nullopt);
        state->accept();
    });
}

void Server::stop() { state_->stop(); }

bool Server::finished() const { return state_->accepting_ended.load() && state_->live.load() == 0; }

}  // namespace vo::remote_api::http
