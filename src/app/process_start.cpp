#include "app/process_start.hpp"

#include "app/cpu_painting.hpp"
#include "foundation/io/descriptor_limit.hpp"
#include "foundation/process/child_process.hpp"
#include "foundation/process/start_environment.hpp"

#include <signal.h>

#include <string_view>

namespace vo::app {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};

volatile sig_atomic_t g_quit_signal = 0;

// A quit signal closes the gate for new programs at once: nothing the
// application starts (a hook, uv, Houdini) starts after the signal, however
// long the main loop takes to get to the Quit.
void note_quit_signal(int) {
    g_quit_signal = 1;
    foundation::process::stop_starting_programs_at_signal();
}

// The main loop's handlers, which the gate's handler passes each signal on
// to; written before the gate's handler is installed, read only by it.
struct sigaction g_loop_handlers[NSIG] {};

void close_gate_then_pass_on(int signal, siginfo_t* info, void* context) {
    foundation::process::stop_starting_programs_at_signal();
    const struct sigaction& next = g_loop_handlers[signal];
    if ((next.sa_flags & SA_SIGINFO) != 0) {
        if (next.sa_sigaction != nullptr) next.sa_sigaction(signal, info, context);
    } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN && next.sa_handler != nullptr) {
        next.sa_handler(signal);
    }
}

}  // namespace

void prepare_process(int argc, char** argv) {
    // First of all: the desktop may end a session (or the user press Ctrl+C
    // in the terminal) while the program is still starting, and the default
    // action would leave the instance socket behind. The main loop's own
    // handlers replace these once it runs.
    struct sigaction action {};
    action.sa_handler = note_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kQuitSignals) ::sigaction(signal, &action, nullptr);
    foundation::process::count_quit_signals_from_sending(kQuitSignals);

    foundation::process::keep_start_environment();
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") automation = true;
    leave_gl_out_of_main_process(automation);
    foundation::raise_descriptor_limit();
}

bool quit_signal_received() { return g_quit_signal != 0; }

void close_starting_gate_on_quit_signals() {
    for (int signal : kQuitSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        const bool with_info = (current.sa_flags & SA_SIGINFO) != 0;
        if (with_info && current.sa_sigaction == close_gate_then_pass_on) continue;
        // A signal with no handler ends the process anyway (or is ignored): left as it is.
        if (!with_info && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) continue;
        g_loop_handlers[signal] = current;
        struct sigaction action = current;
        action.sa_sigaction = close_gate_then_pass_on;
        action.sa_flags = current.sa_flags | SA_SIGINFO;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace vo::app
