#pragma once
// What the process does first, in main, while it is still the only thread:
//
//   int main(int argc, char** argv) {
//       vo::app::prepare_process(argc, argv);
//       return vo::app::run(argc, argv);
//   }

namespace vo::app {

// Takes SIGTERM and SIGHUP from here on (quit_signal_received tells), keeps
// the environment the programs the application starts are given, switches GL
// off for this process (see cpu_painting.hpp), and raises the descriptor
// limit. The environment is changed here and nowhere later, before any thread
// can read it.
void prepare_process(int argc, char** argv);

// Whether SIGTERM or SIGHUP arrived before the main loop took them over: the
// start then ends, cleanly and with status 0, as a Quit would.
[[nodiscard]] bool quit_signal_received();

}  // namespace vo::app
