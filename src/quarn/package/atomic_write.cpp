#include "quarn/package/atomic_write.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quarn::package::atomic_write {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());
    std::size_t done = 0;
    while (done < contents.size()) {
        const auto n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::filesystem::path tmp_sibling(const std::filesystem::path& target) {
    return std::filesystem::path(target.native() + ".tmp");
}

std::expected<void, IoOp> atomic_write(const std::filesystem::path& target, std::string_view contents) {
    const auto tmp = tmp_sibling(target);
    if (auto written = write_whole(tmp, contents); !written) {
        return std::unexpected(IoOp::wrap("stage", target, written.error()));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(IoOp::wrap("commit", target, last_error()));
    return {};
}

}  // namespace quarn::package::atomic_write
