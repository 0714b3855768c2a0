#include "support/open_fds.hpp"

#include <filesystem>

namespace vo::test {

std::size_t open_fd_count() {
    // The listing's own descriptor is counted on every call alike.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace vo::test
