#pragma once
// What every package-manager transfer (registry reads, index clones, archive
// downloads) shares: a limit on how many run at once in the process, and the
// rule for repeating one that met a refused or reset connection.
//
//   auto slot = http::TransferSlot::acquire(stop);     // waits while 8 run
//   if (!slot) return cancelled();
//   for (int attempt = 1;; ++attempt) {
//       ... one transfer ...
//       if (attempt == http::kTransferAttempts || !http::worth_repeating(code, os_errno)) break;
//       if (!slot->wait_backoff(attempt, stop)) return cancelled();
//   }
//
// A sync of hundreds of packages would otherwise open hundreds of
// connections at once, which a small server answers by refusing or
// resetting them.

#include <chrono>
#include <optional>
#include <stop_token>

namespace quarn::core::http {

inline constexpr int kMaxTransfers = 8;
inline constexpr int kTransferAttempts = 3;

// One of the process's kMaxTransfers places, held for the length of one
// transfer and given up while waiting between attempts.
class TransferSlot {
public:
    // Waits for a free place; none when `stop` is requested first.
    [[nodiscard]] static std::optional<TransferSlot> acquire(std::stop_token stop = {});

    TransferSlot(TransferSlot&& other) noexcept;
    TransferSlot& operator=(TransferSlot&&) = delete;
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;
    ~TransferSlot();

    // Gives the place up, waits the backoff after attempt `attempt` (500 ms,
    // doubled per attempt) and takes a place again; false when `stop` was
    // requested meanwhile (the slot is then empty).
    [[nodiscard]] bool wait_backoff(int attempt, std::stop_token stop = {});

private:
    TransferSlot() = default;
    bool held_ = false;
};

// The wait after attempt `attempt` (1-based): 500 ms, then 1,000 ms.
[[nodiscard]] std::chrono::milliseconds transfer_backoff(int attempt);

// Whether a libcurl failure is a refused connection or one the peer reset or
// closed without an answer: what a busy server with a full listen queue gives,
// and worth repeating.
[[nodiscard]] bool worth_repeating(int curl_code);

// How many transfers hold a place right now (for tests and benchmarks).
[[nodiscard]] int transfers_in_flight();

}  // namespace quarn::core::http
