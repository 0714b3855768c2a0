#include "app/opener.hpp"

#include "foundation/log/log.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vo::app {

namespace log = vo::foundation::log;

namespace {
constexpr std::string_view kTarget = "vostrelle_desktop_lib::opener";
}  // namespace

bool open_in_browser(const std::string& url) {
    if (!url.starts_with("https://")) {
        log::warn(kTarget, "Refused to open a non-https address in the browser");
        return false;
    }
    std::string program = "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
        log::warn(kTarget, "Could not start xdg-open: {}", std::strerror(rc));
        return false;
    }
    // The opener's owner waits for it, so it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace vo::app
