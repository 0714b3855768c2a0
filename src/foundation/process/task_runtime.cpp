/*
 * Runs work on two sets of threads: a fixed group of workers serving one io_context, and a pool
 * for blocking calls that grows and shrinks with demand. Timers live on that io_context too, each
 * on its own strand. Exceptions from tasks and timer callbacks are logged and go no further. On
 * destruction the pool is told to stop first, then the workers are stopped and joined; blocking
 * threads are not waited for. TaskCount is separate: it follows wrapped tasks until they are
 * destroyed.
 */
#include "foundation/process/task_runtime.hpp"

#include "foundation/log/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vo::foundation {
namespace {

constexpr std::string_view kTaskRuntimeTarget = "vostrelle_desktop_lib::runtime";

void name_thread(const std::string& name) {
    // Linux cuts thread names at 15 bytes.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void run_guarded(Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kTaskRuntimeTarget, "task failed: {}", e.what());
    } catch (...) {
        log::error(kTaskRuntimeTarget, "task failed with an unknown exception");
    }
}

}  // namespace

namespace detail {

// Threads are started when work arrives and no thread is idle, and retire after
// a quiet spell, so a burst of blocking calls never waits behind a fixed pool
// (a script's waiter may hold its thread for hours).
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
public:
    BlockingPool(unsigned max_threads, std::chrono::milliseconds keep_alive)
        : max_threads_(std::max(1U, max_threads)), keep_alive_(keep_alive) {}

    void submit(Task task) {
        std::unique_lock lock(mutex_);
        // After a stop the task is destroyed without running, which breaks any promise it holds.
        if (stopping_) return;
        queue_.push_back(std::move(task));
        // The queue already includes the new task. A woken thread counts as idle until it retakes
        // the lock, but its task is still queued too, so the two stay comparable: with one idle
        // thread, a first task starts none and a second one arriving before the wake-up does. At
        // the limit, tasks wait in the queue.
        if (queue_.size() > idle_ && threads_ < max_threads_) {
            // Counted here under the lock, not by the new thread, so quick submits cannot pass the
            // limit.
            ++threads_;
            // The thread is detached and holds a reference to the pool, which therefore outlives
            // the Runtime while a task is still running.
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        }
        wake_.notify_one();
    }

    void stop() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        wake_.notify_all();
        // Dropping the tasks outside the lock breaks their promises safely.
    }

private:
    void work() {
        name_thread("vo-blocking");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool woke = wake_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            // Either the keep-alive time passed without work, or the pool is stopping, in which
            // case `stop` has emptied the queue and `submit` refuses more.
            if (!woke || queue_.empty()) {
                --threads_;
                return;
            }
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_guarded(task);
            // Destroys the task and its captures while the lock is free; a destructor that submits
            // work would otherwise deadlock.
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    unsigned threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    const unsigned max_threads_;
    const std::chrono::milliseconds keep_alive_;
};

struct TimerState : std::enable_shared_from_this<TimerState> {
    TimerState(boost::asio::io_context& io, std::chrono::milliseconds every, bool again, std::function<void()> callback)
        : strand(boost::asio::make_strand(io)), timer(strand), period(every), repeat(again), fn(std::move(callback)) {}

    // Call on the strand only. The pending wait holds a reference, so the state lives until `fire`
    // has run.
    void arm(std::chrono::milliseconds delay) {
        timer.expires_after(delay);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fire(ec); });
    }

    void fire(const boost::system::error_code& ec) {
        // The error covers a wait that was aborted. The flag covers one that had already expired,
        // with its handler queued, when the cancel came.
        if (ec || cancelled.load()) return;
        try {
            fn();
        } catch (const std::exception& e) {
            log::error(kTaskRuntimeTarget, "timer callback failed: {}", e.what());
        } catch (...) {
            log::error(kTaskRuntimeTarget, "timer callback failed with an unknown exception");
        }
        // The flag is read again because the callback may cancel its own timer. The period starts
        // after the callback returns: 100 ms with a 30 ms callback gives starts about 130 ms
        // apart.
        if (repeat && !cancelled.load()) arm(period);
    }

    // Does not wait for a callback that is already running. If `fire` is just re-arming, the
    // posted cancel runs after it on the strand and aborts the new wait.
    void cancel() {
        cancelled.store(true);
        // The timer object belongs to its strand; touch it only there.
        boost::asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::steady_timer timer;
    std::chrono::milliseconds period;
    bool repeat;
    std::function<void()> fn;
    std::atomic<bool> cancelled{false};
};

}  // namespace detail

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Dropping the handle cancels the timer, so the result of `after` or `every` must be kept for as
// long as it should fire.
Timer::~Timer() { cancel(); }

void Timer::cancel() {
    if (state_) {
        state_->cancel();
        state_.reset();
    }
}

struct Runtime::Workers {
    boost::asio::io_context io;
    // Keeps `io.run()` from returning while there is nothing to do.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
};

Runtime::Runtime(Options options)
    : workers_(std::make_unique<Workers>()),
      blocking_(std::make_shared<detail::BlockingPool>(options.max_blocking_threads, options.blocking_keep_alive)) {
    unsigned count = options.workers;
    // The hardware count may be reported as 0; two is the minimum, so one busy handler does not
    // hold up all the others.
    if (count == 0) count = std::max(2U, std::thread::hardware_concurrency());
    workers_->guard.emplace(workers_->io.get_executor());
    for (unsigned i = 0; i < count; ++i) {
        workers_->threads.emplace_back([this, i] {
            name_thread("vo-worker-" + std::to_string(i));
            // A handler that throws must not end the worker; log and keep serving.
            for (;;) {
                try {
                    workers_->io.run();
                    // A normal return means the io_context was stopped. After an exception,
                    // `run()` may simply be called again without a restart.
                    return;
                } catch (const std::exception& e) {
                    log::error(kTaskRuntimeTarget, "worker handler failed: {}", e.what());
                } catch (...) {
                    log::error(kTaskRuntimeTarget, "worker handler failed with an unknown exception");
                }
            }
        });
    }
}

Runtime::~Runtime() {
    blocking_->stop();
    workers_->guard.reset();
    // Handlers still queued are not run; they are destroyed with the io_context, after the join.
    workers_->io.stop();
    for (auto& t : workers_->threads) {
        if (t.joinable()) t.join();
    }
}

Runtime& Runtime::global() {
    static Runtime runtime;
    return runtime;
}

boost::asio::io_context& Runtime::io() noexcept { return workers_->io; }

void Runtime::post(Task task) {
    boost::asio::post(workers_->io, [task = std::move(task)]() mutable { run_guarded(task); });
}

void Runtime::post_blocking(Task task) { blocking_->submit(std::move(task)); }

Timer Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto state = std::make_shared<detail::TimerState>(workers_->io, delay, false, std::move(fn));
    // Arming is posted so that the timer is touched on its strand from the start, and ahead of any
    // cancel made through the returned handle.
    boost::asio::post(state->strand, [state, delay] { state->arm(delay); });
    return Timer(state);
}

Timer Runtime::every(std::chrono::milliseconds period, std::function<void()> fn) {
    auto state = std::make_shared<detail::TimerState>(workers_->io, period, true, std::move(fn));
    boost::asio::post(state->strand, [state, period] { state->arm(period); });
    return Timer(state);
}

struct TaskCount::State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

TaskCount::TaskCount() : state_(std::make_shared<State>()) {}

Task TaskCount::counted(Task task) const {
    {
        std::lock_guard lock(state_->mutex);
        // Counted when wrapped, not when started, so `wait_idle` also covers tasks still in a
        // queue.
        ++state_->count;
    }
    // Ends the count when the task is destroyed, whether it ran or not.
    struct Ticket {
        // Shared, so a ticket can outlive the TaskCount that issued it.
        std::shared_ptr<State> state;
        ~Ticket() {
            std::lock_guard lock(state->mutex);
            if (--state->count == 0) state->idle.notify_all();
        }
    };
    // The task (and all it holds) goes before the ticket.
    struct Counted {
        // Moving a Counted leaves this null in the source, so the count drops once however often
        // the task is moved. Members are destroyed in reverse order, which puts the task first.
        std::unique_ptr<Ticket> ticket;
        Task task;
        void operator()() { task(); }
    };
    return Counted{std::make_unique<Ticket>(state_), std::move(task)};
}

// Returns at once when the count is zero, and false when the deadline passes with tasks left.
bool TaskCount::wait_idle(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_until(lock, deadline, [&] { return state_->count == 0; });
}

bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The condition never holds, so only the delay or a stop ends the wait, and spurious wake-ups
    // do not cut it short.
    cv.wait_for(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace vo::foundation
