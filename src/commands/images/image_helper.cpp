#include "commands/images/image_helper.hpp"

#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/child_process.hpp"
#include "foundation/text/utf8.hpp"
#include "image_module/helper_protocol.h"
#include "image_module/image_module.h"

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

// Only the helper beside this program: a copy taken to another workstation
// must never run whatever lies at some path of the machine it was built on.
std::expected<std::filesystem::path, std::string> helper_path() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the program's own folder: " + ec.message());
    return self.parent_path() / kHelperName;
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

// What waits on the helper's socket between images: nothing, its end, or bytes it had no turn to send.
enum class Between { Nothing, Closed, Stray };

Between waiting_on(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Between::Stray;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Between::Nothing;
    return Between::Closed;
}

class Helper {
public:
    std::expected<HelperAnswer, HelperFailure> fit(std::string_view image, VoImageHelperRequest request) {
        std::lock_guard lock(mutex_);
        // An answer out of turn is the helper's fault, not the image's: that
        // helper is dropped and the image goes, once, to a new one.
        for (int attempt = 1;; ++attempt) {
            request.id = ++last_id_;
            bool out_of_turn = false;
            auto result = exchange(image, request, out_of_turn);
            if (!out_of_turn) return result;
            if (attempt == 2)
                return std::unexpected(HelperFailure{HelperFailure::Kind::Unavailable, result.error().message});
        }
    }

    // Starts the helper unless one is running; never waits for an image under way.
    void warm() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        drop_if_gone();
        if (!child_) (void)start();
    }

    void end() {
        std::lock_guard lock(mutex_);
        stop(/*reason=*/nullptr);
    }

    ~Helper() { stop(/*reason=*/nullptr); }

private:
    std::expected<HelperAnswer, HelperFailure> exchange(std::string_view image, const VoImageHelperRequest& request,
                                                        bool& out_of_turn) {
        drop_if_gone();
        if (!child_) {
            if (auto started = start(); !started)
                return std::unexpected(HelperFailure{HelperFailure::Kind::Unavailable, started.error()});
        }
        const auto deadline = Clock::now() + kAnswerDeadline;
        VoImageHelperAnswer head{};
        const bool ok = send_all(socket_.get(), &request, sizeof request, deadline) &&
                        send_all(socket_.get(), image.data(), image.size(), deadline) &&
                        receive_all(socket_.get(), &head, sizeof head, deadline) &&
                        head.magic == VO_IMAGE_HELPER_MAGIC && head.size <= kMaxAnswer;
        if (ok && head.id != request.id) {
            out_of_turn = true;
            const std::string why = stop("it answered out of turn");
            foundation::log::warn(kHelperLogTarget, "The image helper was replaced: {}", why);
            return std::unexpected(HelperFailure{HelperFailure::Kind::Stopped, why});
        }
        if (ok) {
            HelperAnswer answer{head.status, std::string(head.size, '\0')};
            if (receive_all(socket_.get(), answer.bytes.data(), answer.bytes.size(), deadline)) {
                // Anything but an image is a message, and may name folders that are not UTF-8.
                if (answer.status != VO_IMAGE_RESIZED) answer.bytes = foundation::utf8::from_lossy(answer.bytes);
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

    // One that died between images (killed from outside, say), or that sent
    // anything after its last answer, is replaced before the next image is
    // sent, so the image is not blamed for it.
    void drop_if_gone() {
        if (!child_) return;
        if (const auto ended = child_->try_wait(); !ended || *ended) {
            socket_.reset();
            child_.reset();
            return;
        }
        switch (waiting_on(socket_.get())) {
            case Between::Nothing: break;
            case Between::Closed: stop(/*reason=*/nullptr); break;
            case Between::Stray:
                foundation::log::warn(kHelperLogTarget, "The image helper was replaced: {}",
                                      stop("it sent more than its answer"));
                break;
        }
    }

    std::expected<void, std::string> start() {
        const auto program = helper_path();
        if (!program) return std::unexpected(program.error());
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return std::unexpected(fmt::format("socketpair: {}", std::strerror(errno)));
        UniqueFd ours(pair[0]);
        UniqueFd theirs(pair[1]);
        namespace process = foundation::process;
        process::Command cmd{.program = program->string(), .args = {}};
        cmd.in = process::Stdio::to_fd(theirs.get());
        cmd.out = process::Stdio::null();
        cmd.err = process::Stdio::null();
        auto child = process::spawn(cmd);
        if (!child)
            return std::unexpected(
                fmt::format("{}: {}", foundation::utf8::display_path(*program), child.error().message()));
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
    std::uint64_t last_id_ = 0;
};

Helper& helper() {
    static Helper h;
    return h;
}

}  // namespace

std::expected<HelperAnswer, HelperFailure> fit_in_helper(std::string_view image, int format, int max_width,
                                                         int max_height, std::uint64_t max_decoded_bytes) {
    const VoImageHelperRequest request{VO_IMAGE_HELPER_MAGIC, format,      /*id=*/0, max_width, max_height,
                                       max_decoded_bytes,     image.size()};
    return helper().fit(image, request);
}

void warm_image_helper() { helper().warm(); }

void stop_image_helper() { helper().end(); }

}  // namespace vo::commands::images
