/*
 * Limits concurrent transfers with one process-wide counter, which TransferSlot objects take from
 * on acquire and give back to on destruction or during a backoff.
 */
#include "quarn/core/registry/transfer_slots.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quarn::core::http {
namespace {

// A counting semaphore whose waits a stop request can end.
class Places {
public:
    bool take(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        // The wait returns the condition's value, so a free place is granted even if stop was
        // already requested.
        if (!freed_.wait(lock, stop, [this] { return used_ < kMaxTransfers; })) return false;
        ++used_;
        return true;
    }

    void give_back() {
        {
            std::lock_guard lock(mutex_);
            --used_;
        }
        // Notifying after the lock is released lets the woken waiter take the mutex at once.
        freed_.notify_one();
    }

    int used() {
        std::lock_guard lock(mutex_);
        return used_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any freed_;
    int used_ = 0;
};

Places& places() {
    static Places p;
    return p;
}

}  // namespace

std::optional<TransferSlot> TransferSlot::acquire(std::stop_token stop) {
    if (!places().take(stop)) return std::nullopt;
    TransferSlot slot;
    slot.held_ = true;
    return slot;
}

// Clearing the source's flag keeps one place from being given back twice.
TransferSlot::TransferSlot(TransferSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}

TransferSlot::~TransferSlot() {
    if (held_) places().give_back();
}

bool TransferSlot::wait_backoff(int attempt, std::stop_token stop) {
    // Clearing held_ first means the destructor gives nothing back if this returns early.
    if (std::exchange(held_, false)) places().give_back();
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    (void)never.wait_for(lock, stop, transfer_backoff(attempt), [] { return false; });
    // Needed because take can succeed on a stopped token.
    if (stop.stop_requested()) return false;
    held_ = places().take(stop);
    return held_;
}

// Attempt 1 gives 500 ms and attempt 3 would give 2,000; attempt must be at least 1, as a negative
// shift is undefined.
std::chrono::milliseconds transfer_backoff(int attempt) { return std::chrono::milliseconds(500L << (attempt - 1)); }

bool worth_repeating(int curl_code) {
    switch (curl_code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return true;
        default: return false;
    }
}

int transfers_in_flight() { return places().used(); }

}  // namespace quarn::core::http
