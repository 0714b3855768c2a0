#include "app/opener.hpp"

#include "foundation/log/log.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vo::app {

namespace log = vo::foundation::log;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::opener";

namespace {

std::expected<void, std::string> start_xdg_open(std::string arg) {
    std::string program = "xdg-open";
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    // The opener's owner waits for it, so it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace

bool open_in_browser(const std::string& url) {
    if (!url.starts_with("https://")) {
        log::warn(kTarget, "Refused to open a non-https address in the browser");
        return false;
    }
    if (auto started = start_xdg_open(url); !started) {
        log::warn(kTarget, "Could not start xdg-open: {}", started.error());
        return false;
    }
    return true;
}

std::expected<std::string, std::string> folder_to_reveal(const std::filesystem::path& root, const std::string& item) {
    namespace fs = std::filesystem;
    const std::string refused = "Only items inside the logs folder can be shown";
    if (item.empty() || !item.starts_with("/")) return std::unexpected(refused);
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::unexpected(refused);
    const fs::path target = fs::canonical(fs::path(item), ec);
    if (ec) return std::unexpected(refused);
    // Compared by whole components: "/logs-other" is not inside "/logs".
    const auto inside = std::mismatch(base.begin(), base.end(), target.begin(), target.end()).first == base.end();
    if (!inside || target == base) return std::unexpected(refused);
    return target.parent_path().string();
}

std::expected<void, std::string> open_local_path(const std::string& path) {
    // Absolute only, so the argument can never read as an option or address.
    if (!path.starts_with("/")) return std::unexpected(std::string("not an absolute path"));
    return start_xdg_open(path);
}

}  // namespace vo::app
