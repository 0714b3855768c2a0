#pragma once
// The application's entry: assembles the desktop application in a fixed order
// and gives the main thread to the event loop.

namespace vo::app {

// Returns the process's exit status: 0 after a normal quit or a forwarded
// second launch, 1 when another instance holds the lock but did not take the
// launch (nothing was started), 101 on a fatal start-up failure.
int run(int argc, char** argv);

}  // namespace vo::app
