#pragma once
// What the process does first, in main, while it is still the only thread:
//
//   int main(int argc, char** argv) {
//       vo::app::prepare_process(argc, argv);
//       return vo::app::run(argc, argv);
//   }

namespace vo::app {

// Takes SIGTERM, SIGHUP and SIGINT from here on (quit_signal_received tells;
// no new program starts after one),
// keeps the environment the programs the application starts are given,
// switches GL off for this process (see cpu_painting.hpp), and raises the
// descriptor limit. The GL switches are set here, before any thread can read
// the environment; the shell unsets them again once the web context exists
// (restore_child_environment, which removes only what was set here, last
// first, so no other entry moves under a reader).
void prepare_process(int argc, char** argv);

// Whether SIGTERM, SIGHUP or SIGINT arrived before the main loop took them
// over: the start then ends, cleanly and with status 0, as a Quit would.
[[nodiscard]] bool quit_signal_received();

// Once the main loop has taken the signals over: its handlers stay, but each
// SIGTERM, SIGHUP and SIGINT first closes the gate for new programs, in the
// handler itself, so nothing starts between the signal and the Quit that the
// main loop then runs. Called again, it changes nothing.
void close_starting_gate_on_quit_signals();

}  // namespace vo::app
