#pragma once
// Owns one POSIX file descriptor (or directory stream) and closes it exactly once.

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace vo::foundation {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct DirStreamCloser {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

// A directory stream from opendir/fdopendir; after a successful fdopendir the
// stream owns the descriptor, so release the UniqueFd it came from.
using UniqueDir = std::unique_ptr<DIR, DirStreamCloser>;

}  // namespace vo::foundation
