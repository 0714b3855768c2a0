#include "foundation/process/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using vo::foundation::Runtime;

TEST(Runtime, TasksAndBlockingWorkReturnTheirResultsOrExceptions) {
    Runtime rt({.workers = 2});
    auto a = rt.spawn([] { return 6 * 7; });
    auto b = rt.spawn_blocking([] { return std::string("blocking"); });
    auto c = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(a.get(), 42);
    EXPECT_EQ(b.get(), "blocking");
    EXPECT_THROW(c.get(), std::runtime_error);
    // A task that throws through post() leaves its worker serving.
    rt.post([] { throw std::runtime_error("ignored"); });
    EXPECT_EQ(rt.spawn([] { return 1; }).get(), 1);
}

TEST(Runtime, BlockingPoolGrowsSoLongWaitsNeverStarveEachOther) {
    // Thirty tasks that each wait for all the others: a fixed small pool would
    // deadlock here; the pool must run them all at once.
    Runtime rt({.workers = 2, .max_blocking_threads = 64});
    constexpr int kTasks = 30;
    auto all_started = std::make_shared<std::latch>(kTasks);
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kTasks; ++i) {
        done.push_back(rt.spawn_blocking([all_started] {
            all_started->count_down();
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (!all_started->try_wait() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
            return all_started->try_wait();
        }));
    }
    for (auto& f : done) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
}

TEST(Runtime, TimersRunUntilCancelled) {
    Runtime rt({.workers = 2});
    std::atomic<int> ticks{0};
    std::atomic<bool> fired{false}, cancelled_fired{false};
    {
        auto every = rt.every(10ms, [&] { ++ticks; });
        auto once = rt.after(10ms, [&] { fired = true; });
        auto never = rt.after(50ms, [&] { cancelled_fired = true; });
        never.cancel();
        while (ticks < 3) std::this_thread::sleep_for(5ms);
    }  // handles dropped: the repeating timer stops
    const int seen = ticks;
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(ticks.load(), seen + 1);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(cancelled_fired);
}

TEST(Runtime, SleepForWakesOnStop) {
    std::stop_source source;
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    EXPECT_FALSE(vo::foundation::sleep_for(30s, source.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(vo::foundation::sleep_for(1ms, std::stop_token{}));
}
