#pragma once
// Small helpers shared by the process tests.

#include "foundation/io/unique_fd.hpp"
#include "support/process_table.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vo::test {

// Everything left on the descriptor, up to its end.
inline std::string read_all(const foundation::UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    return out;
}

// Whether `pid` has ended (or only waits to be reaped by whoever adopted it)
// within `limit`.
inline bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// PATH with the test tools first.
inline std::string tools_path() {
    const char* path = std::getenv("PATH");
    return std::string(VO_TOOLS_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace vo::test
