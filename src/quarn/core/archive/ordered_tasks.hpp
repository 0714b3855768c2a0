#pragma once
// Numbered tasks run on a few threads while the caller goes on, with the
// outcome a one-thread run in number order would have had: the failure of
// the lowest-numbered task that failed, and no task run past it once known.
//
//   OrderedTasks tasks(4);                       // 0 threads: each runs inside post()
//   tasks.post(i, [=] { return write_one(i); });
//   if (tasks.failed_before(j)) ...              // the caller can stop walking early
//   auto r = tasks.finish();                     // waits for every task

#include "quarn/core/archive/fetch_error.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::core::archive {

class OrderedTasks {
public:
    using Task = std::function<std::expected<void, FetchError>()>;

    explicit OrderedTasks(unsigned threads);
    ~OrderedTasks();  // waits for the tasks already posted
    OrderedTasks(const OrderedTasks&) = delete;
    OrderedTasks& operator=(const OrderedTasks&) = delete;

    // Numbers must rise from one post to the next. Waits while many tasks
    // are queued, so the queue holds no more than a few per thread.
    void post(std::size_t number, Task task);

    // Whether a task numbered below `number` has failed already.
    [[nodiscard]] bool failed_before(std::size_t number);

    // Waits for every posted task; the failure of the lowest-numbered one.
    [[nodiscard]] std::expected<void, FetchError> finish();

    // The threads worth starting for `work` files on this machine.
    [[nodiscard]] static unsigned threads_for(std::size_t files);

private:
    void run_worker();
    void record(std::size_t number, std::expected<void, FetchError> outcome);

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable room_;
    std::deque<std::pair<std::size_t, Task>> queue_;
    bool closing_ = false;
    std::optional<std::pair<std::size_t, FetchError>> first_failure_;
    std::size_t max_queued_;
    std::vector<std::thread> threads_;
};

}  // namespace quarn::core::archive
