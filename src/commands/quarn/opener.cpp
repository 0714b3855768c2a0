/*
 * Passes a folder path to the opener registered in the managed state, if it holds a callable, and
 * otherwise starts a child process. Only a failed start is reported; the exit status is collected
 * but not looked at.
 */
#include "commands/quarn/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vo::commands::quarn {

std::expected<void, std::string> open_with_system(const std::string& path) {
    std::string program = "xdg-open";
    std::string arg = path;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc).
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    // The opener's owner waits for it, so it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait before the child ends, so EINTR retries.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<void, std::string> open_folder(const table::Context& ctx, const std::string& path) {
    if (ctx.state != nullptr) {
        if (const auto* opener = ctx.state->try_get<FolderOpener>(); opener != nullptr && opener->open)
            return opener->open(path);
    }
    return open_with_system(path);
}

}  // namespace vo::commands::quarn
