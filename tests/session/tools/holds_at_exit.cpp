// A run of the application's launch holds that ends as the application does
// while one of its Houdinis ends: returning from main with a wait thread
// still waiting. The program's exit handlers then run first and, last of
// all, the one below: it ends the "ending" process, so its wait thread
// releases that record only after every other handler has run, and then
// logs a line naming the home folder.
//   holds_at_exit FILE PID
// FILE is the record file; PID a process that runs on, recorded as "running".
// Exits 0 having done all that, 2 on a bad call, 3 when a record could not be
// made.

#include "foundation/log/log.hpp"
#include "session/launch_holds.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace {

pid_t ending = 0;
std::atomic<bool> released{false};

// Registered before anything else, so it runs after every other exit handler.
void at_the_very_end() {
    ::kill(ending, SIGKILL);
    for (int i = 0; i < 1000 && !released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const char* home = std::getenv("HOME");
    vo::foundation::log::warn("vostrelle_desktop_lib::holds_at_exit", "at exit: {}/marker",
                              home != nullptr ? home : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::atexit(at_the_very_end);
    // A line logged now makes the log compute what it keeps for every line.
    vo::foundation::log::warn("vostrelle_desktop_lib::holds_at_exit", "started");

    char sleep_name[] = "sleep";
    char seconds[] = "600";
    char* sleep_argv[] = {sleep_name, seconds, nullptr};
    if (::posix_spawnp(&ending, "sleep", nullptr, nullptr, sleep_argv, environ) != 0) return 3;
    // Shared with the wait thread, which may outlive main: never destroyed.
    auto* holds = new vo::session::LaunchHolds(std::filesystem::path(argv[1]));
    const auto running = vo::session::process_key(static_cast<std::uint32_t>(std::stoul(argv[2])));
    const auto ends = vo::session::process_key(static_cast<std::uint32_t>(ending));
    if (!running || !ends) return 3;
    holds->record({"running", *running, {"/store/tool@1.0"}});
    holds->record({"ending", *ends, {"/store/tool@2.0"}});

    std::thread([holds] {
        int status = 0;
        ::waitpid(ending, &status, 0);
        holds->release("ending");
        released.store(true);
    }).detach();
    return 0;
}
