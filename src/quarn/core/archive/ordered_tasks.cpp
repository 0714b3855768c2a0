/*
 * Runs numbered tasks from a bounded queue and keeps only the failure with the lowest number.
 * post() fills the queue, workers drain it and pass outcomes to record(), and finish() joins them
 * and returns what was kept. One mutex guards the queue, the closing flag and the failure; tasks
 * run outside it.
 */
#include "quarn/core/archive/ordered_tasks.hpp"

#include <algorithm>

namespace quarn::core::archive {

OrderedTasks::OrderedTasks(unsigned threads) : max_queued_(4 * std::max(1u, threads)) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_worker(); });
}

OrderedTasks::~OrderedTasks() { (void)finish(); }

unsigned OrderedTasks::threads_for(std::size_t files) {
    // Below a few dozen files a thread costs more than it saves.
    if (files < 32) return 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cores, 6u);
}

// With no threads, which is also the state after finish(), the task runs here on the caller.
void OrderedTasks::post(std::size_t number, Task task) {
    if (threads_.empty()) {
        if (failed_before(number)) return;
        record(number, task());
        return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < max_queued_; });
    queue_.emplace_back(number, std::move(task));
    work_ready_.notify_one();
}

bool OrderedTasks::failed_before(std::size_t number) {
    std::lock_guard lock(mutex_);
    return first_failure_ && first_failure_->first < number;
}

void OrderedTasks::record(std::size_t number, std::expected<void, FetchError> outcome) {
    if (outcome) return;
    std::lock_guard lock(mutex_);
    // Completion order does not matter: if 7 fails, then 3, then 5, the failure of 3 stays.
    if (!first_failure_ || number < first_failure_->first) first_failure_.emplace(number, std::move(outcome.error()));
}

void OrderedTasks::run_worker() {
    while (true) {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // Closing alone does not stop a worker; it leaves once the queue is empty, so posted tasks
        // are still taken.
        if (queue_.empty()) return;
        auto [number, task] = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_all();
        // A task after a known failure would only write what is thrown away.
        const bool skip = first_failure_ && first_failure_->first < number;
        lock.unlock();
        // Starts as success, so a skipped task records nothing.
        std::expected<void, FetchError> outcome;
        if (!skip) outcome = task();
        record(number, std::move(outcome));
    }
}

// Can be called again, as the destructor does: the threads are joined once and the same failure is
// returned.
std::expected<void, FetchError> OrderedTasks::finish() {
    if (!threads_.empty()) {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_ready_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    std::lock_guard lock(mutex_);
    if (first_failure_) return std::unexpected(first_failure_->second);
    return {};
}

}  // namespace quarn::core::archive
