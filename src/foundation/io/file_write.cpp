#include "foundation/io/file_write.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/write_all.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace vo::foundation {
namespace {

class FileWriteCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file write"; }
    std::string message(int value) const override {
        switch (static_cast<FileWriteErrc>(value)) {
            case FileWriteErrc::NotRegular: return "not a regular file";
            case FileWriteErrc::Link: return "a symbolic link";
        }
        return "unknown file write error";
    }
};

bool copy_unsupported(int err) { return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP; }

}  // namespace

const std::error_category& file_write_category() noexcept {
    static const FileWriteCategory category;
    return category;
}

std::error_code make_error_code(FileWriteErrc errc) noexcept { return {static_cast<int>(errc), file_write_category()}; }

std::expected<UniqueFd, std::error_code> open_for_writing(const std::filesystem::path& path, Existing existing,
                                                          mode_t mode, int dir_fd) {
    // O_NONBLOCK: opening a FIFO for writing waits for a reader otherwise.
    // O_TRUNC is left to after the check: a device at the name is never
    // truncated.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (existing == Existing::Append) flags |= O_APPEND;
    UniqueFd fd(::openat(dir_fd, path.c_str(), flags, mode));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) return std::unexpected(make_error_code(FileWriteErrc::Link));
        // A FIFO without a reader, or a socket.
        if (err == ENXIO) return std::unexpected(make_error_code(FileWriteErrc::NotRegular));
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileWriteErrc::NotRegular));
    if (existing == Existing::Truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
        return std::unexpected(last_error());
    // Writes to a regular file never wait; the flag only mattered for the open.
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                                                         mode_t mode) {
    auto fd = open_for_writing(path, Existing::Truncate, mode);
    if (!fd) return std::unexpected(fd.error());
    if (!write_all(fd->get(), bytes)) return std::unexpected(last_error());
    // Closed here rather than by the holder: a failed close can mean lost bytes.
    if (::close(fd->release()) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
}

std::error_code copy_range(int in, int out, off_t offset, off_t length) {
    off_t in_at = offset;
    off_t out_at = offset;
    off_t left = length;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && copy_unsupported(errno)) break;
        if (n < 0) return last_error();
        if (n == 0) return {};
        left -= n;
    }
    // Across file systems that refuse an in-kernel copy: through a buffer.
    std::vector<char> buffer;
    while (left > 0) {
        if (buffer.empty()) buffer.resize(std::size_t{256} << 10);
        const ssize_t got = ::pread(in, buffer.data(), std::min(buffer.size(), static_cast<std::size_t>(left)), in_at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return last_error();
        if (got == 0) return {};
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done), out_at + done);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return last_error();
            done += put;
        }
        in_at += got;
        out_at += got;
        left -= got;
    }
    return {};
}

std::expected<void, std::error_code> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    Links links) {
    // Copied in pieces, never held: no size bound.
    const auto in = open_regular_file(from, SIZE_MAX, links);
    if (!in) return std::unexpected(in.error());
    struct stat src {};
    if (::fstat(in->fd.get(), &src) != 0) return std::unexpected(last_error());
    const mode_t perms = src.st_mode & 07777;
    auto out = open_for_writing(to, Existing::Keep, perms);
    if (!out) return std::unexpected(out.error());
    struct stat dst {};
    if (::fstat(out->get(), &dst) != 0) return std::unexpected(last_error());
    // Truncating the file that is also the source would lose it.
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    if (dst.st_size != 0 && ::ftruncate(out->get(), 0) != 0) return std::unexpected(last_error());
    if (auto ec = copy_range(in->fd.get(), out->get(), 0, src.st_size)) return std::unexpected(ec);
    if ((dst.st_mode & 07777) != perms && ::fchmod(out->get(), perms) != 0) return std::unexpected(last_error());
    // Closed here rather than by the holder: a failed close can mean lost bytes.
    if (::close(out->release()) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
}

}  // namespace vo::foundation
