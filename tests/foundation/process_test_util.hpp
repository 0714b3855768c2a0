#pragma once
// Small helpers shared by the process tests.

#include "foundation/io/unique_fd.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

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

// PATH with the test tools first.
inline std::string tools_path() {
    const char* path = std::getenv("PATH");
    return std::string(VO_TOOLS_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

}  // namespace vo::test
