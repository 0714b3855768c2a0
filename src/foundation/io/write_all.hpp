#pragma once
// Writes every byte to a descriptor, going on after short writes and
// signals; false with errno set on the first real failure.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace vo::foundation {

inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vo::foundation
