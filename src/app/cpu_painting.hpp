#pragma once
// The main process shows pages painted on the CPU, so it needs no GL driver;
// yet GTK probes GLX when it opens the display and WebKit's web context asks
// EGL for a render device, and either one loads the system's GL driver (with
// Mesa, its software rasteriser and LLVM: about 20 MB in a process that
// never draws with it). Their own switches keep both probes out of this
// process alone:
//
//   leave_gl_out_of_main_process(automation);   // in main, before any thread
//   gtk_init_check(...);
//   Shell shell(...);                           // restores the environment
//
// The web processes keep their GL display (WebKit needs one to start them,
// and starts them with this process's environment, hence the restore); every
// program the application starts itself gets the environment kept before
// the switch (start_environment.hpp).

namespace vo::app {

// Sets the two switches in the environment, each only where the user has not
// set it (or its kind) already; does nothing under automation, where the
// pages composite on the GPU. Call while the process has no threads that
// read the environment, before GTK is initialised.
void leave_gl_out_of_main_process(bool automation);

// Removes what leave_gl_out_of_main_process set: call once the web context
// exists (its EGL probe has run) and before it starts a web process.
// Idempotent.
void restore_child_environment();

}  // namespace vo::app
