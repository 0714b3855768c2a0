#include "commands/table/folder_opener.hpp"

#include "commands/table/command.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vo::commands::table {

std::expected<void, std::string> open_with_system(const std::string& path) {
    std::string program = "xdg-open";
    std::string arg = path;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
        return std::unexpected(fmt::format("could not start xdg-open: {}", std::strerror(rc)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("could not wait for xdg-open: {}", std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return std::unexpected(fmt::format("xdg-open exited with status {}", WEXITSTATUS(status)));
    return std::unexpected(std::string("xdg-open ended abnormally"));
}

FolderOpener system_folder_opener() { return FolderOpener{open_with_system}; }

const FolderOpener& folder_opener(const Context& ctx) {
    static const FolderOpener system = system_folder_opener();
    if (ctx.state != nullptr) {
        if (const auto* managed = ctx.state->try_get<FolderOpener>(); managed != nullptr && managed->open)
            return *managed;
    }
    return system;
}

}  // namespace vo::commands::table
