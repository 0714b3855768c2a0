// A quit signal closes the gate for new programs in its handler, while the
// main loop, which runs the Quit itself, still gets the signal. Quitting is
// for good, so each case runs in a process of its own.

#include "app/process_start.hpp"
#include "foundation/process/child_process.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace process = vo::foundation::process;
using namespace std::chrono_literals;

namespace {

// Exits 0 when the gate was open before the signal and closed as it came,
// before the main loop ran, and the loop then got the signal once.
void gate_closes_in_the_handler(int signal) {
    int seen_by_loop = 0;
    g_unix_signal_add(
        signal,
        [](gpointer seen) -> gboolean {
            ++*static_cast<int*>(seen);
            return G_SOURCE_CONTINUE;
        },
        &seen_by_loop);
    vo::app::close_starting_gate_on_quit_signals();
    vo::app::close_starting_gate_on_quit_signals();  // a second call changes nothing
    if (process::quitting() || !process::spawn({.program = "true"})) ::_exit(2);
    ::raise(signal);
    if (!process::quitting() || seen_by_loop != 0) ::_exit(3);
    auto refused = process::spawn({.program = "true"});
    if (refused || refused.error() != process::quitting_error()) ::_exit(4);
    for (int i = 0; i < 200 && seen_by_loop == 0; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    ::_exit(seen_by_loop == 1 ? 0 : 5);
}

}  // namespace

TEST(QuitSignals, EachClosesTheStartingGateAtOnceAndStillReachesTheMainLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(gate_closes_in_the_handler(signal), ::testing::ExitedWithCode(0), "");
    }
}
