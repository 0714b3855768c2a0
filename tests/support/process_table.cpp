/*
 * Looks up processes through /proc and starts three of its own with known states. Both lookups
 * read a process's stat entry and treat one that has ended as not running, even if it is not
 * reaped yet.
 */
#include "support/process_table.hpp"

#include "foundation/process/proc_stat.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace vo::test {

pid_t live_child_named(std::string_view name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string file = entry.path().filename().string();
        std::uint32_t pid = 0;
        const auto [end, error] = std::from_chars(file.data(), file.data() + file.size(), pid);
        // The whole name must be a number, which passes over entries such as "self".
        if (error != std::errc{} || end != file.data() + file.size()) continue;
        // A process may end while the table is read: it is then simply not found.
        const auto stat = foundation::process::read_proc_stat(pid);
        if (stat && stat->parent == static_cast<std::uint32_t>(::getpid()) && !stat->has_ended() && stat->name == name)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

bool process_running(pid_t pid) {
    const auto stat = foundation::process::read_proc_stat(static_cast<std::uint32_t>(pid));
    return stat && !stat->has_ended();
}

LeftoverWriters::LeftoverWriters() {
    // Exits at once and is reaped here, so its pid no longer names a process.
    gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    sibling = ::fork();
    // Without an exec the child keeps this program's image, and pause() holds it until it is
    // killed.
    if (sibling == 0) {
        ::pause();
        ::_exit(0);
    }
    other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    // exec has replaced the other's image once its program shows.
    std::error_code ec;
    const auto exe = "/proc/" + std::to_string(other) + "/exe";
    // Until exec takes effect the link still names this program. The wait ends after 200 rounds of
    // 10 ms, about two seconds, even if "sleep" never shows.
    for (int i = 0; i < 200 && std::filesystem::read_symlink(exe, ec).filename() != "sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

LeftoverWriters::~LeftoverWriters() {
    for (const pid_t pid : {sibling, other}) {
        // A failed fork leaves -1, and kill() with -1 would signal every process it may reach.
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace vo::test
