// Starts as the application's main does (prepare_process), then prints on one
// line what GTK sees of the GL switch, what a program it starts sees of it,
// and whether a SIGTERM raised now was taken rather than ending the process:
// "<own GDK_GL>|<child's GDK_GL>|<taken or not>" ("unset" for a variable not set).
#include "app/process_start.hpp"
#include "foundation/process/run_process.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    vo::app::prepare_process(argc, argv);
    const char* own = std::getenv("GDK_GL");
    auto child = vo::foundation::process::run({.program = "sh", .args = {"-c", R"(printf %s "${GDK_GL-unset}")"}});
    if (!child) return 2;
    ::raise(SIGTERM);
    std::printf("%s|%s|%s\n", own != nullptr ? own : "unset", child->out.c_str(),
                vo::app::quit_signal_received() ? "taken" : "not taken");
    return 0;
}
