#include "commands/images/image_helper.hpp"

#include "foundation/build_info.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/child_process.hpp"
#include "image_module/helper_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
        if (child_) {
            const auto ended = child_->try_wait();
            if (!ended || *ended) {
                socket_.reset();
                child_.reset();
            }
        }
        if (!child_) {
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
        namespace process = foundation::process;
        process::Command cmd{.program = program.string(),
                             .args = {std::string(foundation::build_info::image_module_path())}};
        cmd.in = process::Stdio::to_fd(theirs.get());
        cmd.out = process::Stdio::null();
        cmd.err = process::Stdio::null();
        auto child = process::spawn(cmd);
        if (!child) return std::unexpected(fmt::format("{}: {}", cmd.program, child.error().message()));
        child_ = std::move(*child);
        socket_ = std::move(ours);
        return {};
    }

    // Ends the helper and says how it ended. A helper that has closed its
    // end is given a moment to finish dying, so its own end is what is told.
    std::string stop(const char* reason) {
        if (!child_) return {};
        socket_.reset();
        std::optional<foundation::process::ExitStatus> status;
        if (reason == nullptr) {
            for (int i = 0; i < 50 && !status; ++i) {
                auto ended = child_->try_wait();
                if (!ended) break;
                status = *ended;
                if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (!status) {
            (void)child_->kill(SIGKILL);
            if (auto ended = child_->wait()) status = *ended;
        }
        child_.reset();
        if (reason != nullptr) return reason;
        if (status && status->signal())
            return fmt::format("the image library stopped with signal {} ({})", *status->signal(),
                               ::strsignal(*status->signal()));
        if (status && status->code()) return fmt::format("the image library ended with status {}", *status->code());
        return "the image library stopped";
    }

    std::mutex mutex_;
    std::optional<foundation::process::Child> child_;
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
