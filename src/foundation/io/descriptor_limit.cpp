/*
 * Raises this process's soft descriptor limit and works out the lower one for its children, both
 * from a record made by the first successful reading.
 */
#include "foundation/io/descriptor_limit.hpp"

#include <algorithm>
#include <atomic>

namespace vo::foundation {

namespace {

// Written once, before the flag says so; read by any thread that spawns.
rlimit g_started_with{};
std::atomic<bool> g_recorded{false};

}  // namespace

void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Recorded before the raise and only once; a second call would otherwise store the raised
    // limit as the original.
    if (!g_recorded.load(std::memory_order_acquire)) {
        g_started_with = limit;
        g_recorded.store(true, std::memory_order_release);
    }
    if (limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<rlimit> descriptor_limit_for_children() noexcept {
    if (!g_recorded.load(std::memory_order_acquire)) return std::nullopt;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
    // Started at 1024 and raised to 4096, this gives 1024; with the hard limit since cut to 512,
    // it gives 512.
    const rlim_t soft = std::min(g_started_with.rlim_cur, now.rlim_max);
    if (soft == now.rlim_cur) return std::nullopt;
    return rlimit{soft, now.rlim_max};
}

}  // namespace vo::foundation
