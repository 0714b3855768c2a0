#include "app/single_instance.hpp"

#include "foundation/log/log.hpp"
#include "foundation/io/os_error.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <variant>

namespace vo::app {

namespace log = vo::foundation::log;
using vo::foundation::UniqueFd;
constexpr std::string_view kTarget = "vostrelle_desktop_lib::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;

namespace {

std::string sys_error(std::string_view what, const std::filesystem::path& p) {
    return std::string(what) + " " + p.string() + ": " + foundation::last_error().message();
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// One line, at most kMaxMessage bytes; nothing when the peer stops early.
std::optional<std::string> read_line(int fd) {
    std::string out;
    char buf[4096];
    while (out.size() <= kMaxMessage) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}

std::expected<void, std::string> forward(const std::filesystem::path& socket_path, const SecondLaunch& launch) {
    sockaddr_un addr;
    if (!make_address(socket_path, addr)) return std::unexpected("Socket path too long: " + socket_path.string());
    const std::string message =
        nlohmann::json{{"argv", launch.argv}, {"cwd", launch.cwd}}.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace) +
        "\n";
    // The first instance may still be starting up: give it a few seconds to listen.
    std::string last_error;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return std::unexpected(sys_error("Create socket for", socket_path));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            set_timeouts(fd.get(), 5);
            bool ok = write_all(fd.get(), message);
            auto ack = ok ? read_line(fd.get()) : std::nullopt;
            if (ack && *ack == "ok") return {};
            return std::unexpected("The running instance did not acknowledge the launch");
        }
        last_error = sys_error("Connect to", socket_path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected(last_error);
}

}  // namespace

SingleInstance::SingleInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path)
    : lock_fd_(std::move(lock_fd)), listen_fd_(std::move(listen_fd)), socket_path_(std::move(socket_path)) {}

SingleInstance::Outcome SingleInstance::acquire(const std::filesystem::path& dir, const SecondLaunch& launch) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("Create", dir));
    const auto lock_path = dir / "instance.lock";
    const auto socket_path = dir / "instance.sock";
    // O_CLOEXEC: a child (Houdini, a hook) must never inherit the lock and keep
    // later launches from starting.
    UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd) return std::unexpected(sys_error("Open", lock_path));
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(sys_error("Lock", lock_path));
        lock_fd.reset();
        auto sent = forward(socket_path, launch);
        if (!sent) return std::unexpected(sent.error());
        return Forwarded{};
    }

    sockaddr_un addr;
    if (!make_address(socket_path, addr)) return std::unexpected("Socket path too long: " + socket_path.string());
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
    int listen_fd = listen_fd_.get();
    std::thread([listen_fd, on_launch = std::move(on_launch)] {
        for (;;) {
            const UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
            const int fd = conn.get();
            if (!conn) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Only the same user may hand us a launch (and with it a deep link).
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                log::warn(kTarget, "Refused a second-launch message from another user (uid {})", cred.uid);
                continue;
            }
            set_timeouts(fd, 2);
            auto line = read_line(fd);
            auto msg = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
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
            if (valid) {
                write_all(fd, "ok\n");
                on_launch(std::move(launch));
            } else {
                log::warn(kTarget, "Ignored a malformed second-launch message");
            }
        }
    }).detach();
}

}  // namespace vo::app
