/*
 * Runs a child to its end on the calling thread while reading its output, with limits on time and
 * silence and a way to cancel. run starts the command; run_child loops around one poll() over the
 * output pipes, the child's exit descriptor and a wake descriptor. Bytes go from a pipe to the
 * capture, the line splitter and the log forwarder, as the options ask. The loop ends once the
 * child has ended and its pipes are closed, or a set time after a kill. Only then is the child
 * reaped, because kill_group needs its pid until the end.
 */
#include "foundation/process/run_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

namespace vo::foundation::process {
namespace {

using Clock = std::chrono::steady_clock;

// `options` and `capture` point into the caller's RunOptions and run_child's result, so a Pipe
// must not outlive either.
struct Pipe {
    OutputStream which;
    UniqueFd fd;
    const StreamOptions* options;
    std::string* capture;
    std::optional<LineSplitter> splitter;
    std::optional<LineForwarder> forwarder;

    void feed(std::string_view chunk) {
        if (options->capture) capture->append(chunk);
        if (splitter) splitter->feed(chunk);
        if (forwarder) forwarder->feed(chunk);
    }
    void close(std::optional<std::string_view> error = std::nullopt) {
        if (error && forwarder) forwarder->read_failed(*error);
        if (splitter) splitter->finish();
        if (forwarder) forwarder->finish();
        fd.reset();
    }
};

int poll_timeout(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    // Rounded up, so 1.2 ms left waits 2 ms instead of waking early and spinning; the cap of a
    // minute only costs an extra turn of the loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::expected<RunResult, std::error_code> run(Command command, const RunOptions& options) {
    command.own_process_group = true;
    auto spawned = spawn(command);
    if (!spawned) return std::unexpected(spawned.error());
    return run_child(std::move(*spawned), options);
}

std::expected<RunResult, std::error_code> run_child(Child child, const RunOptions& options) {
    const auto start = Clock::now();
    child.take_stdin();  // a piped stdin gets end-of-file at once

    RunResult result;
    std::vector<Pipe> pipes;
    pipes.reserve(2);
    auto add_pipe = [&](OutputStream which, UniqueFd fd, const StreamOptions& stream_options, std::string& capture) {
        if (!fd) return;
        Pipe& p = pipes.emplace_back(Pipe{which, std::move(fd), &stream_options, &capture, {}, {}});
        if (options.on_line) {
            p.splitter.emplace([&on_line = options.on_line, which](std::string_view line) { on_line(which, line); });
        }
        if (stream_options.forward) p.forwarder.emplace(stream_options.forward->label, stream_options.forward->level);
    };
    add_pipe(OutputStream::Stdout, child.take_stdout(), options.out, result.out);
    add_pipe(OutputStream::Stderr, child.take_stderr(), options.err, result.err);

    // A stop request wakes poll() through this descriptor.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Declared after `wake`, so it is destroyed first and cannot write to a closed descriptor. If
    // a stop was already requested, it runs right here.
    std::stop_callback on_stop(options.stop, [&wake] {
        const std::uint64_t one = 1;
        if (wake) (void)::write(wake.get(), &one, sizeof one);
    });

    constexpr auto kNever = Clock::time_point::max();
    const auto deadline = options.time_limit ? start + *options.time_limit : kNever;
    auto last_output = start;
    auto idle_deadline = [&] { return options.idle_limit ? last_output + *options.idle_limit : kNever; };
    std::optional<Clock::time_point> killed_at;
    bool ended = false;

    // The first reason wins: later calls do nothing, so at most one flag is set even when several
    // limits have passed.
    auto kill_all = [&](bool& reason) {
        if (killed_at) return;
        reason = true;
        (void)child.kill_group(SIGKILL);
        killed_at = Clock::now();
    };

    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const bool pipes_open = std::any_of(pipes.begin(), pipes.end(), [](const Pipe& p) { return p.fd.valid(); });
        if (!pipes_open && ended) break;
        if (!ended) ended = child.has_ended();

        const auto now = Clock::now();
        if (options.stop.stop_requested()) kill_all(result.cancelled);
        if (now >= deadline) kill_all(result.timed_out);
        if (now >= idle_deadline()) kill_all(result.idle_timed_out);
        // A process that left the group can survive the kill and hold a pipe open; this limit
        // keeps it from blocking the run.
        if (ended && killed_at && now >= *killed_at + options.drain_after_kill) {
            for (auto& p : pipes)
                if (p.fd) p.close();
            break;
        }
        if (!pipes_open && ended) break;

        auto until = kNever;
        // After a kill the limits are left out: one already passed would make poll return at once,
        // again and again.
        if (!killed_at) until = std::min(deadline, idle_deadline());
        else if (ended) until = *killed_at + options.drain_after_kill;

        std::vector<pollfd> fds;
        for (auto& p : pipes)
            if (p.fd) fds.push_back({p.fd.get(), POLLIN, 0});
        // Pipes fill the slots below this index; the entries from it on only wake poll, and the
        // top of the loop finds out why.
        const std::size_t exit_index = fds.size();
        if (!ended) {
            if (child.exit_fd() >= 0) fds.push_back({child.exit_fd(), POLLIN, 0});
            else until = std::min(until, Clock::now() + std::chrono::milliseconds(20));  // no pidfd: look again soon
        }
        // Nothing reads the eventfd, so after a stop it stays readable; polling it after the kill
        // would spin.
        if (wake && !killed_at) fds.push_back({wake.get(), POLLIN, 0});

        const int n = ::poll(fds.data(), fds.size(), poll_timeout(until));
        if (n < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
        if (n <= 0) continue;

        for (std::size_t i = 0; i < exit_index; ++i) {
            // A hangup or error sets revents as well; read() then tells end-of-file from failure.
            if (fds[i].revents == 0) continue;
            auto it = std::find_if(pipes.begin(), pipes.end(), [&](const Pipe& p) { return p.fd.get() == fds[i].fd; });
            const ssize_t got = ::read(it->fd.get(), buffer.data(), buffer.size());
            if (got > 0) {
                it->feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                last_output = Clock::now();
            } else if (got == 0) {
                it->close();
            } else if (errno != EINTR && errno != EAGAIN) {
                it->close(std::error_code(errno, std::system_category()).message());
            }
        }
    }

    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

}  // namespace vo::foundation::process
