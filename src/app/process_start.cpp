#include "app/process_start.hpp"

#include "app/cpu_painting.hpp"
#include "foundation/io/descriptor_limit.hpp"
#include "foundation/process/start_environment.hpp"

#include <signal.h>

#include <string_view>

namespace vo::app {
namespace {

volatile sig_atomic_t g_quit_signal = 0;

void note_quit_signal(int) { g_quit_signal = 1; }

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
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    foundation::process::keep_start_environment();
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") automation = true;
    leave_gl_out_of_main_process(automation);
    foundation::raise_descriptor_limit();
}

bool quit_signal_received() { return g_quit_signal != 0; }

}  // namespace vo::app
