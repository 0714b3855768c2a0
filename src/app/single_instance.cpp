#include "app/single_instance.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/line_server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

namespace vo::app {

namespace log = vo::foundation::log;
using vo::foundation::UniqueFd;
constexpr std::string_view kSingleInstanceTarget = "vostrelle_desktop_lib::single_instance";
// What the running instance writes back: "ok", or "refused: " and the reason,
// which the sender reports as it is instead of trying again.
constexpr std::string_view kAcknowledged = "ok";
constexpr std::string_view kRefusedPrefix = "refused: ";
constexpr std::size_t kMaxAnswer = 4096;
// How long a launch too long to send waits to tell the instance so.
constexpr std::chrono::seconds kTooLongNoticePatience{1};

namespace {

std::string sys_error(std::string_view what, const std::filesystem::path& p) {
    return std::string(what) + " " + p.string() + ": " + foundation::last_error().message();
}

// Whether `path` names the file open on `fd`.
bool names_file(const std::filesystem::path& path, int fd) {
    struct stat at_path {};
    struct stat open {};
    return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &open) == 0 && at_path.st_dev == open.st_dev &&
           at_path.st_ino == open.st_ino;
}

// Takes the lock on `fd` without waiting; false with errno set otherwise. A
// start that ended early removes the file while it holds the lock, so a lock
// taken on the file it removed is no lock: the file the path names now is
// opened (into `fd`, as acquire opens it) and tried instead.
bool try_lock(UniqueFd& fd, const std::filesystem::path& path) {
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
        if (names_file(path, fd.get())) return true;
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return false;
    }
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One line, at most kMaxAnswer bytes; nothing when the peer stops early.
std::optional<std::string> read_line(int fd) {
    std::string out;
    char buf[4096];
    while (out.size() <= kMaxAnswer) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

void set_timeout(int fd, int option, Clock::duration left) {
    const auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count(), 1000);
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

enum class Attempt { Delivered, Refused, NotListening, Dropped, NoAnswer };

// What the holder's answer says: delivered, refused (with its reason in
// `detail`), or nothing when there was no whole answer.
std::optional<Attempt> read_answer(int fd, std::string& detail) {
    auto answer = read_line(fd);
    if (!answer) return std::nullopt;
    if (*answer == kAcknowledged) return Attempt::Delivered;
    if (answer->starts_with(kRefusedPrefix)) {
        detail = answer->substr(kRefusedPrefix.size());
        return Attempt::Refused;
    }
    return std::nullopt;
}

// One try at handing `message` to the holder of the lock, waiting for its
// acknowledgement until `deadline`.
Attempt try_forward(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline,
                    std::string& detail) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        detail = foundation::last_error().message();
        return Attempt::NotListening;
    }
    // A holder that does not accept (stopped, busy) can fill the backlog, and
    // then connect() itself waits: the deadline bounds every step.
    set_timeout(fd.get(), SO_SNDTIMEO, deadline - Clock::now());
    set_timeout(fd.get(), SO_RCVTIMEO, deadline - Clock::now());
    auto timed_out = [](int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; };
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        detail = std::error_code(err, std::system_category()).message();
        // Otherwise not bound yet (the holder is starting) or a stale socket file.
        return timed_out(err) ? Attempt::NoAnswer : Attempt::NotListening;
    }
    errno = 0;
    if (!write_all(fd.get(), message)) {
        const int err = errno;
        detail = std::error_code(err, std::system_category()).message();
        if (timed_out(err)) return Attempt::NoAnswer;
        // A holder that refuses a message stops reading it, answers and
        // closes: its answer is still there to read.
        std::string reason;
        if (read_answer(fd.get(), reason) == Attempt::Refused) {
            detail = std::move(reason);
            return Attempt::Refused;
        }
        return Attempt::Dropped;
    }
    errno = 0;
    if (auto answer = read_answer(fd.get(), detail)) return *answer;
    if (timed_out(errno)) {
        detail = "no acknowledgement";
        return Attempt::NoAnswer;
    }
    detail = "the connection closed without an acknowledgement";
    return Attempt::Dropped;
}

}  // namespace

struct SingleInstance::Inbox {
    std::mutex mutex;
    std::function<void(SecondLaunch)> handler;
    std::vector<SecondLaunch> held;

    // The handler runs under the lock, so launches reach it in order of arrival.
    void take(SecondLaunch launch) {
        std::lock_guard lock(mutex);
        if (handler) handler(std::move(launch));
        else held.push_back(std::move(launch));
    }
    void deliver_to(std::function<void(SecondLaunch)> on_launch) {
        std::lock_guard lock(mutex);
        handler = std::move(on_launch);
        for (auto& launch : held) handler(std::move(launch));
        held.clear();
    }
};

namespace {

// A sender has this long from its connection to the acknowledgement; idle
// or trickling peers are closed, never waited on.
constexpr std::chrono::seconds kLaunchDeadline{5};
constexpr std::size_t kMaxLaunchConnections = 32;

foundation::net::LineReply refuse(std::string reason) { return {std::string(kRefusedPrefix) + reason + "\n", {}}; }

// The acknowledgement of one launch message, handing the launch to `take`
// once it is written. A message the instance cannot take is answered with
// the reason, so the sender reports it at once instead of sending it again.
foundation::net::LineReply take_launch(const std::function<void(SecondLaunch)>& take,
                                       foundation::net::LineRequest request) {
    std::string& line = request.text;
    if (request.ended_by_line_feed) line.pop_back();
    const auto refused = [](const std::string& reason) {
        log::warn(kSingleInstanceTarget, "Refused a second launch: {}", reason);
        return refuse(reason);
    };
    if (line.size() > kMaxLaunchBytes)
        return refused(fmt::format("The argument list is more than {} bytes; a running instance takes at most {}",
                                   kMaxLaunchBytes, kMaxLaunchBytes));
    auto msg = request.ended_by_line_feed ? foundation::json::parse_bounded(line).value_or(nlohmann::json())
                                          : nlohmann::json();
    // A launch too long to send says so in a few bytes, so it is logged here
    // too, where a launch from the desktop (which shows no error stream) is looked for.
    if (msg.is_object() && msg.contains("tooLong") && msg["tooLong"].is_number_unsigned())
        return refused(launch_too_long_message(msg["tooLong"].get<std::size_t>()));
    SecondLaunch launch;
    bool valid = msg.is_object() && msg.contains("argv") && msg["argv"].is_array();
    if (valid) {
        for (const auto& a : msg["argv"]) {
            if (!a.is_string()) {
                valid = false;
                break;
            }
            launch.argv.push_back(a.get<std::string>());
        }
        if (msg.contains("cwd") && msg["cwd"].is_string()) launch.cwd = msg["cwd"].get<std::string>();
    }
    if (!valid) {
        log::warn(kSingleInstanceTarget, "Ignored a malformed second-launch message");
        return refuse("the running instance could not read the launch message");
    }
    // A sender that gave up waiting has closed its end: it reported failure,
    // so its launch is taken only once the acknowledgement is written whole.
    return {std::string(kAcknowledged) + "\n",
            [take, launch = std::move(launch)]() mutable { take(std::move(launch)); }};
}

}  // namespace

std::string launch_too_long_message(std::size_t size) {
    return fmt::format("The argument list is {} bytes; a running instance takes at most {}", size, kMaxLaunchBytes);
}

SingleInstance::SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path)
    : lock_fd_(std::move(lock_fd)),
      listen_fd_(std::move(listen_fd)),
      socket_path_(std::move(socket_path)),
      inbox_(std::make_shared<Inbox>()) {}

SingleInstance::~SingleInstance() { stop_taking_launches(); }

void SingleInstance::stop_taking_launches() {
    if (!listen_fd_) return;
    // Wakes the serving thread out of accept(); it then closes its own copy.
    if (serving_) ::shutdown(listen_fd_.get(), SHUT_RDWR);
    listen_fd_.reset();
    // The lock is still held, so the file is this instance's socket.
    ::unlink(socket_path_.c_str());
}

void SingleInstance::remove_lock_file() {
    stop_taking_launches();
    ::unlink((socket_path_.parent_path() / "instance.lock").c_str());
}

SingleInstance::Outcome SingleInstance::acquire(const std::filesystem::path& dir, const SecondLaunch& launch,
                                                std::chrono::milliseconds patience) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("Create", dir));
    const auto lock_path = dir / "instance.lock";
    const auto socket_path = dir / "instance.sock";
    sockaddr_un addr;
    const bool addressable = make_address(socket_path, addr);
    // O_CLOEXEC: a child (Houdini, a hook) must never inherit the lock and keep
    // later launches from starting.
    UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd) return std::unexpected(sys_error("Open", lock_path));

    const std::string message = nlohmann::json{{"argv", launch.argv}, {"cwd", launch.cwd}}.dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                "\n";
    const auto deadline = Clock::now() + patience;
    std::string detail = "it did not answer";
    // Whoever holds the lock is the running instance, answering or not (it may
    // be starting up, busy or stopped): this launch forwards or gives up, and
    // starts only once the lock is its own.
    while (!try_lock(lock_fd, lock_path)) {
        if (errno != EWOULDBLOCK) return std::unexpected(sys_error("Lock", lock_path));
        if (!addressable) return std::unexpected("Socket path too long: " + socket_path.string());
        // Without its line feed: the size of what the instance would read.
        if (const std::size_t size = message.size() - 1; size > kMaxLaunchBytes) {
            // Refused at once; the instance is told in one try, for its log.
            const std::string notice = nlohmann::json{{"tooLong", size}}.dump() + "\n";
            std::string ignored;
            (void)try_forward(addr, notice, std::min(deadline, Clock::now() + kTooLongNoticePatience), ignored);
            return std::unexpected(launch_too_long_message(size));
        }
        const Attempt attempt = try_forward(addr, message, deadline, detail);
        if (attempt == Attempt::Delivered) return Forwarded{};
        if (attempt == Attempt::Refused)
            return std::unexpected(fmt::format("Another instance is running (it holds {}) and refused this launch: {}",
                                               lock_path.string(), detail));
        if (attempt == Attempt::NoAnswer || Clock::now() >= deadline) {
            return std::unexpected(
                fmt::format("Another instance is running (it holds {}) but did not take this launch within {} s: {}",
                            lock_path.string(), patience.count() / 1000, detail));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (!addressable) return std::unexpected("Socket path too long: " + socket_path.string());
    // Holding the lock proves any socket file left here is stale.
    ::unlink(socket_path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const mode_t old_mask = ::umask(0077);
    const bool bound = fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (!bound || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0)
        return std::unexpected(sys_error("Listen on", socket_path));
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock_fd), std::move(fd), socket_path));
}

void SingleInstance::serve(std::function<void(SecondLaunch)> on_launch) {
    serve();
    deliver_to(std::move(on_launch));
}

void SingleInstance::deliver_to(std::function<void(SecondLaunch)> on_launch) {
    inbox_->deliver_to(std::move(on_launch));
}

void SingleInstance::serve() {
    if (serving_) return;
    // The thread keeps a copy of the socket of its own, so the owner going
    // away never leaves it accepting on a closed (or reused) descriptor.
    UniqueFd own(::fcntl(listen_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!own) {
        log::warn(kSingleInstanceTarget, "Cannot serve second launches: {}", foundation::last_error().message());
        return;
    }
    serving_ = true;
    std::thread([listen = std::move(own), inbox = inbox_] {
        foundation::net::LineServerOptions options;
        options.deadline = kLaunchDeadline;
        // The message with its line feed; one byte more shows it too long.
        options.max_line = kMaxLaunchBytes + 2;
        options.max_connections = kMaxLaunchConnections;
        options.log_target = kSingleInstanceTarget;
        const std::function<void(SecondLaunch)> take = [&inbox](SecondLaunch launch) {
            inbox->take(std::move(launch));
        };
        const foundation::net::LineHandlers handlers{
            [&take](foundation::net::LineRequest request) { return take_launch(take, std::move(request)); },
            [](uid_t uid) {
                // Only the same user may hand us a launch (and with it a deep link).
                log::warn(kSingleInstanceTarget, "Refused a second-launch message from another user (uid {})", uid);
            }};
        foundation::net::serve_lines(listen.get(), options, handlers);
    }).detach();
}

}  // namespace vo::app
