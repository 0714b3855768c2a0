/*
 * Finds the Umask line in one read of at most 4095 bytes and parses its octal value.
 */
#include "foundation/io/process_umask.hpp"

#include "foundation/io/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vo::foundation {

std::optional<mode_t> process_umask() {
    const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char text[4096];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr) return std::nullopt;
    // Skips the 7 characters of the match, newline included; strtoul passes over the blank, so
    // "0022" gives 18.
    return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8) & 07777);
}

}  // namespace vo::foundation
