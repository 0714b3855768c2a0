#pragma once
// The application's async runtime: one worker pool for tasks, timers and
// asynchronous I/O, and one separate pool for work that blocks.
//
//   auto& rt = vo::foundation::Runtime::global();
//   rt.spawn([] { ... });                                   // short task on a worker
//   auto digest = rt.spawn_blocking([&] { return hash(p); }); // std::future<std::string>
//   auto reaper = rt.every(5s, [] { sweep(); });            // stops when `reaper` is cancelled or destroyed
//   boost::asio::posix::stream_descriptor pipe(rt.io(), fd); // async I/O runs on the workers
//
// Rules every caller keeps:
// - Workers never block for long (no file hashing, no waitpid, no HTTP without a
//   timeout): one blocked worker is a core lost to every IPC command. Put such work
//   on the blocking pool, which starts threads on demand and retires idle ones.
// - Cancellation is cooperative. Hand work a std::stop_token from a
//   std::stop_source you keep, check it between steps, and sleep with
//   `sleep_for(d, token)` so a stop request wakes it at once.
// - A task that throws does not take a thread down: through `spawn` and
//   `spawn_blocking` the exception arrives at the future's get(); a bare `post`
//   logs it. Errors are values anyway; exceptions here are only a backstop.
// - Nothing here reaps child processes: each owner waits on its own pid.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace vo::foundation {

namespace detail {
struct TimerState;
class BlockingPool;
}  // namespace detail

using Task = std::move_only_function<void()>;

// A scheduled one-shot or repeating callback. Destroying the handle cancels it;
// `detach()` lets it run for the rest of the process.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer();

    // No further run starts after this returns; one already running finishes.
    void cancel();
    void detach() { state_.reset(); }
    [[nodiscard]] bool active() const noexcept { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::TimerState> state_;
};

class Runtime {
public:
    struct Options {
        unsigned workers = 0;  // 0: one per core, at least two
        unsigned max_blocking_threads = 512;
        std::chrono::milliseconds blocking_keep_alive{10'000};
    };

    explicit Runtime(Options options);
    Runtime() : Runtime(Options{}) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the workers and drops queued blocking work. Blocking work that is
    // already running is left to finish on its own thread.
    ~Runtime();

    // The process-wide runtime, started on first use.
    static Runtime& global();

    // The worker pool's I/O context, for sockets, pipes and timers of one's own.
    boost::asio::io_context& io() noexcept;

    // Fire-and-forget.
    void post(Task task);
    void post_blocking(Task task);

    template <typename F>
    auto spawn(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        return submit(std::forward<F>(fn), [this](Task t) { post(std::move(t)); });
    }

    template <typename F>
    auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        return submit(std::forward<F>(fn), [this](Task t) { post_blocking(std::move(t)); });
    }

    // Runs `fn` on a worker once `delay` has passed.
    [[nodiscard]] Timer after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Runs `fn` on a worker every `period`, the next run `period` after the end
    // of the last one, so runs never overlap.
    [[nodiscard]] Timer every(std::chrono::milliseconds period, std::function<void()> fn);

private:
    template <typename F, typename Submit>
    static auto submit(F&& fn, Submit&& to_pool) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto future = task.get_future();
        to_pool(Task(std::move(task)));
        return future;
    }

    struct Workers;
    std::unique_ptr<Workers> workers_;
    std::shared_ptr<detail::BlockingPool> blocking_;
};

// Counts tasks from when they are handed over until they have run or been
// dropped unrun, so the owner of what they use can wait for them before
// destroying it.
//
//   TaskCount tasks;
//   rt.post_blocking(tasks.counted([&state] { use(state); }));
//   if (!tasks.wait_idle(std::chrono::steady_clock::now() + 3s)) ...  // some still run
class TaskCount {
public:
    TaskCount();
    [[nodiscard]] Task counted(Task task) const;
    // True once no counted task is left; false when `deadline` came first.
    bool wait_idle(std::chrono::steady_clock::time_point deadline) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Sleeps on the calling thread. Returns false as soon as a stop is requested,
// true when the whole delay passed.
bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop);

}  // namespace vo::foundation
