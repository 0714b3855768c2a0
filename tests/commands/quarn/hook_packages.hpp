#pragma once
// Packages whose hooks and scripts are small POSIX shell files, laid out in
// the temp store the way an install leaves them, and a look at which
// processes of a process group are still alive.

#include "quarn_fixture.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vo::test {

// `scripts` are lines of the manifest's [scripts] table; `files` are written
// into the package folder beside quarn.toml.
inline std::filesystem::path install_hook_package(const std::filesystem::path& store, std::string_view path,
                                                  std::string_view version, std::string_view scripts,
                                                  const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const auto slug = path.substr(path.find('/') + 1);
    const auto root = store / fmt::format("{}@{}", slug, version);
    write_file(root / "quarn.toml", package_manifest(path, version, fmt::format("[scripts]\n{}\n", scripts)));
    for (const auto& [name, body] : files) write_file(root / name, body);
    return root;
}

// Pids of the processes in group `pgid` that have not ended (zombies left
// out: an orphan's zombie waits on whoever adopts it, not on us).
inline std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> live;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
        // Read with plain read(2): a process may end while we look.
        const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0) continue;
        const std::string stat(buffer, static_cast<std::size_t>(n));
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the command: " state ppid pgrp ..."
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') live.push_back(pid);
    }
    return live;
}

// Whether group `pgid` empties within `limit`. A SIGKILL takes effect when the
// process is next scheduled, so a group killed a moment ago may still show a
// member on a busy machine.
inline bool group_ended(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!live_group_members(pgid).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vo::test
