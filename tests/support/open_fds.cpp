/*
 * Reads the descriptor folders under /proc, as a count for this process and as sorted names for
 * another.
 */
#include "support/open_fds.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace vo::test {

std::size_t open_fd_count() {
    // The listing's own descriptor is counted on every call alike.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::vector<std::string> open_descriptors(pid_t pid) {
    std::vector<std::string> fds;
    // With an error code, a process that is gone or ends during the walk stops the loop instead of
    // throwing.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        fds.push_back(it->path().filename().string());
    // Shorter names go first, which sorts by number without parsing: "9" comes before "10".
    std::sort(fds.begin(), fds.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return fds;
}

}  // namespace vo::test
