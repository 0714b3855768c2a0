/*
 * Forks a child that optionally switches identity, runs a callback and exits with its result.
 * Starting and waiting are separate steps, so start_as can leave the child running while run_child
 * waits at once.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace vo::test {

namespace {

pid_t start_child(const Identity* who, const std::function<int()>& check) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (who) {
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (::setgroups(who->groups.size(), who->groups.data()) != 0 || ::setgid(who->gid) != 0 ||
            ::setuid(who->uid) != 0)
            ::_exit(100);
    }
    ::_exit(check());
}

int run_child(const Identity* who, const std::function<int()>& check) {
    const pid_t pid = start_child(who, check);
    return pid < 0 ? 101 : wait_for_child(pid);
}

}  // namespace

int run_unprivileged(const std::function<int()>& check) {
    const Identity nobody{65534, 65534, {}};
    return run_child(::geteuid() == 0 ? &nobody : nullptr, check);
}

int run_as(const Identity& who, const std::function<int()>& check) { return run_child(&who, check); }

pid_t start_as(const Identity& who, const std::function<int()>& work) { return start_child(&who, work); }

int wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 101;
    }
    // Only the low 8 bits of the callback's result survive, so 256 would read as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace vo::test
