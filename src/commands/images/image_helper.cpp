#include "commands/images/image_helper.hpp"

#include "foundation/build_info.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "image_module/helper_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace vo::commands::images {

namespace {

using Clock = std::chrono::steady_clock;
using foundation::UniqueFd;

constexpr std::string_view kHelperLogTarget = "vostrelle_desktop_lib::commands::project::images";
constexpr std::string_view kHelperName = "vo-image-helper";
// A camera-sized image takes a fraction of a second; a helper still silent
// after this is stuck and is replaced.
constexpr std::chrono::seconds kAnswerDeadline{60};
// The largest answer taken: far above any image that fits the upload box.
constexpr std::uint64_t kMaxAnswer = 256ull * 1024 * 1024;

std::filesystem::path helper_path() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = self.parent_path() / kHelperName;
        if (std::filesystem::exists(beside, ec)) return beside;
    }
    return std::filesystem::path(std::string(foundation::build_info::image_module_path())).parent_path() / kHelperName;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

bool send_all(int fd, const void* data, std::size_t size, Clock::time_point deadline) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_all(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLIN, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class Helper {
public:
    std::expected<HelperAnswer, HelperFailure> fit(std::string_view image, const VoImageHelperRequest& request) {
        std::lock_guard lock(mutex_);
        // One that died between images (killed from outside, say) is replaced
        // before this image is sent, so it is not blamed for that.
        if (int status = 0; pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            socket_.reset();
            pid_ = -1;
        }
        if (pid_ <= 0) {
            if (auto started = start(); !started)
                return std::unexpected(HelperFailure{HelperFailure::Kind::Unavailable, started.error()});
        }
        const auto deadline = Clock::now() + kAnswerDeadline;
        HelperAnswer answer{};
        VoImageHelperAnswer head{};
        const bool ok = send_all(socket_.get(), &request, sizeof request, deadline) &&
                        send_all(socket_.get(), image.data(), image.size(), deadline) &&
                        receive_all(socket_.get(), &head, sizeof head, deadline) &&
                        head.magic == VO_IMAGE_HELPER_MAGIC && head.size <= kMaxAnswer;
        if (ok) {
            answer.status = head.status;
            answer.bytes.resize(head.size);
            if (receive_all(socket_.get(), answer.bytes.data(), answer.bytes.size(), deadline)) {
                if (answer.status == VO_IMAGE_HELPER_UNAVAILABLE) {
                    stop(/*reason=*/nullptr);
                    return std::unexpected(HelperFailure{HelperFailure::Kind::Unavailable, std::move(answer.bytes)});
                }
                return answer;
            }
        }
        const std::string why = stop(Clock::now() >= deadline ? "it did not answer in time" : nullptr);
        foundation::log::warn(kHelperLogTarget, "The image helper stopped during an image: {}", why);
        return std::unexpected(HelperFailure{HelperFailure::Kind::Stopped, why});
    }

    ~Helper() { stop(nullptr); }

private:
    std::expected<void, std::string> start() {
        const auto program = helper_path();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return std::unexpected(fmt::format("socketpair: {}", std::strerror(errno)));
        UniqueFd ours(pair[0]);
        UniqueFd theirs(pair[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The helper starts with no signal blocked or ignored, whatever the
        // thread that started it had.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string program_text = program.string();
        std::string module_text(foundation::build_info::image_module_path());
        std::vector<char*> argv{program_text.data(), module_text.data(), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) return std::unexpected(fmt::format("{}: {}", program_text, std::strerror(rc)));
        pid_ = pid;
        socket_ = std::move(ours);
        return {};
    }

    // Ends the helper and says how it ended. A helper that has closed its
    // end is given a moment to finish dying, so its own end is what is told.
    std::string stop(const char* reason) {
        if (pid_ <= 0) return {};
        socket_.reset();
        int status = 0;
        pid_t done = 0;
        if (reason == nullptr) {
            for (int i = 0; i < 50 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        if (reason != nullptr) return reason;
        if (done > 0 && WIFSIGNALED(status))
            return fmt::format("the image library stopped with signal {} ({})", WTERMSIG(status),
                               ::strsignal(WTERMSIG(status)));
        if (done > 0 && WIFEXITED(status))
            return fmt::format("the image library ended with status {}", WEXITSTATUS(status));
        return "the image library stopped";
    }

    std::mutex mutex_;
    pid_t pid_ = -1;
    UniqueFd socket_;
};

Helper& helper() {
    static Helper h;
    return h;
}

}  // namespace

std::expected<HelperAnswer, HelperFailure> fit_in_helper(std::string_view image, int format, int max_width,
                                                         int max_height, std::uint64_t max_decoded_bytes) {
    const VoImageHelperRequest request{VO_IMAGE_HELPER_MAGIC, format,      max_width, max_height,
                                       max_decoded_bytes,     image.size()};
    return helper().fit(image, request);
}

}  // namespace vo::commands::images
