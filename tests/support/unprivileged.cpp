#include "support/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace vo::test {

int run_unprivileged(const std::function<int()>& check) {
    const pid_t pid = ::fork();
    if (pid < 0) return 101;
    if (pid == 0) {
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        }
        ::_exit(check());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 101;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace vo::test
