// The window's event sink while the application exits. Threads that outlive
// the window (a session's wait thread as its Houdini ends, watchers,
// downloads) keep emitting while the main thread lets the sink go and
// destroys the shell, in the order the runner does, and goes on running what
// was already on its way to the main thread. Built with the address and
// undefined-behaviour sanitizers around the sink's one file, over a stand-in
// shell defined here that posts to the main thread as the real one does, and
// run by ctest: any call into the shell that is gone ends the run with a
// report.

#include "app/shell.hpp"
#include "app/webview_events.hpp"
#include "foundation/events.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace vo::app {

namespace {
std::thread::id g_stand_in_main;
// Events the stand-in's webviews took, over every shell of the run.
std::atomic<std::uint64_t> g_taken{0};
}  // namespace

// As the shell's: at once on the main thread, otherwise through the default main context.
void run_on_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_stand_in_main) {
        fn();
        return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the stand-in's webviews took; it lives on the heap, so a late call shows.
struct Shell::Impl {
    std::uint64_t taken = 0;
    std::uint64_t reported = 0;
};

Shell::Shell(Options) : impl_(std::make_unique<Impl>()) { g_stand_in_main = std::this_thread::get_id(); }
Shell::~Shell() = default;
void Shell::show_window(std::string_view) {}
void Shell::hide_window(std::string_view) {}
void Shell::emit_to_window(std::string_view, std::string_view, std::string) {}

void Shell::emit_to_webviews(std::string_view, std::string) {
    run_on_main([this] {
        ++impl_->taken;
        g_taken.fetch_add(1);
    });
}

void Shell::emit_to_webviews_reported(std::string_view, std::string, std::function<void(bool)> done) {
    run_on_main([this, done = std::move(done)] {
        ++impl_->reported;
        g_taken.fetch_add(1);
        done(true);
    });
}

}  // namespace vo::app

namespace {

namespace events = vo::foundation::events;

constexpr int kRounds = 20;
constexpr int kEmitters = 4;

// Runs what the main context holds until `enough` says so or a second has passed.
template <typename Enough>
void run_main_context(Enough&& enough) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!enough() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

int main() {
    auto registry = std::make_shared<events::EventRegistry>();
    registry->add<events::UploadProgressEvent>();
    for (int round = 0; round < kRounds; ++round) {
        const auto taken_before = vo::app::g_taken.load();
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::atomic<std::uint64_t> reported{0};
        std::vector<std::thread> emitters;
        {
            auto shell = std::make_unique<vo::app::Shell>(vo::app::Shell::Options{});
            auto sink = std::make_shared<vo::app::WebviewEventSink>(*shell);
            {
                const vo::app::DetachOnExit detach(sink);
                const auto channel = std::make_shared<const events::AppEvents>(registry, sink);
                for (int i = 0; i < kEmitters; ++i) {
                    emitters.emplace_back([channel, &stop, &sent, &reported, i] {
                        for (std::uint64_t n = 0; !stop.load(); ++n) {
                            if ((n + static_cast<std::uint64_t>(i)) % 8 == 0) {
                                channel->sink().deliver_reported("restart-requested-event", "null",
                                                                 [&reported](auto) { reported.fetch_add(1); });
                            } else {
                                events::emit_event(*channel, events::UploadProgressEvent{n, 100});
                            }
                            sent.fetch_add(1);
                            if (n % 64 == 0) std::this_thread::yield();
                        }
                    });
                }
                // The window takes events for a while, then the application quits.
                run_main_context([&] { return vo::app::g_taken.load() > taken_before + 500; });
                if (vo::app::g_taken.load() == taken_before) {
                    std::fprintf(stderr, "webview_events_teardown: the shell took no event in round %d\n", round);
                    return 1;
                }
            }
            shell.reset();
        }
        // What the threads send from here, and what was already on its way, finds no shell.
        const auto at_close = sent.load();
        run_main_context([&] { return sent.load() > at_close + 2000; });
        stop = true;
        for (auto& t : emitters) t.join();
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    }
    std::printf("webview_events_teardown: %llu events reached the window while it stood, none once it was gone\n",
                static_cast<unsigned long long>(vo::app::g_taken.load()));
    return 0;
}
