/*
 * Opens a folder by running xdg-open as a child process and waiting for it to end, which blocks
 * the caller until then.
 */
#include "commands/authoring/folder_opener.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vo::commands::authoring {

namespace {

std::expected<void, std::string> open_with_xdg(const std::string& path) {
    std::string program = "xdg-open";
    // posix_spawnp takes writable char pointers, hence the local copies. The path travels as one
    // argument with no shell between, so spaces in it need no quoting.
    std::string arg = path;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // The error number is the return value here, not errno.
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
        return std::unexpected(fmt::format("could not start xdg-open: {}", std::strerror(rc)));
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated so that the child's status is still
    // collected.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("could not wait for xdg-open: {}", std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return std::unexpected(fmt::format("xdg-open exited with status {}", WEXITSTATUS(status)));
    return std::unexpected(std::string("xdg-open ended abnormally"));
}

}  // namespace

FolderOpener system_folder_opener() { return FolderOpener{open_with_xdg}; }

}  // namespace vo::commands::authoring
