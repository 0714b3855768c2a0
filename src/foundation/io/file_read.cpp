/*
 * Opens a file first and judges it afterwards on the descriptor, then drains it into a string
 * through a fixed buffer. The bound is checked twice: against the size fstat reports before any
 * read, and against the bytes that really arrive. The three refusals travel as codes of a category
 * defined here, while errno values keep the generic category.
 */
#include "foundation/io/file_read.hpp"

#include "foundation/io/os_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vo::foundation {
namespace {

class FileReadCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file read"; }
    std::string message(int value) const override {
        switch (static_cast<FileReadErrc>(value)) {
            case FileReadErrc::NotRegular: return "not a regular file";
            case FileReadErrc::TooLarge: return "larger than its size bound";
            case FileReadErrc::Link: return "a symbolic link";
        }
        return "unknown file read error";
    }
};

}  // namespace

const std::error_category& file_read_category() noexcept {
    // One shared object, because error codes compare their categories by address.
    static const FileReadCategory category;
    return category;
}

std::error_code make_error_code(FileReadErrc errc) noexcept { return {static_cast<int>(errc), file_read_category()}; }

std::expected<RegularFile, std::error_code> open_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                              Links links, int dir_fd) {
    // O_NONBLOCK: opening a FIFO with no writer, or some devices, would wait.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    UniqueFd fd(::openat(dir_fd, path.c_str(), flags));
    if (!fd) {
        const int err = errno;
        // With O_NOFOLLOW a link as the last component fails with ELOOP. Under Follow the same
        // errno means too many links in a row, so it stays a system error.
        if (err == ELOOP && links == Links::Refuse) return std::unexpected(make_error_code(FileReadErrc::Link));
        // A socket, or a device with nothing behind it.
        if (err == ENXIO) return std::unexpected(make_error_code(FileReadErrc::NotRegular));
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // A read-only open of a folder succeeds, so EISDIR has to be produced here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileReadErrc::NotRegular));
    // The sign is tested first, since the cast would turn a negative size into a huge one. A size
    // equal to the bound passes.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::unexpected(make_error_code(FileReadErrc::TooLarge));
    // Reads of a regular file never wait; the flag only mattered for the open.
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return RegularFile{std::move(fd), static_cast<std::size_t>(st.st_size)};
}

std::expected<std::string, std::error_code> read_open_file(int fd, std::size_t max_bytes) {
    std::string out;
    // The size is only a hint: the file may grow or shrink while it is read.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Capped at the bound, so a huge reported size cannot make the reservation exceed it.
        out.reserve(static_cast<std::size_t>(size < max_bytes ? size : max_bytes));
    }
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return out;
        // Compared with the room left, as a sum could overflow for a bound near SIZE_MAX; out
        // never exceeds the bound, so the subtraction cannot wrap. With a bound of 100000 and
        // 65536 bytes held, 34464 remain and a read of 40000 is refused.
        if (static_cast<std::size_t>(n) > max_bytes - out.size())
            return std::unexpected(make_error_code(FileReadErrc::TooLarge));
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                              Links links, int dir_fd) {
    auto file = open_regular_file(path, max_bytes, links, dir_fd);
    if (!file) return std::unexpected(file.error());
    return read_open_file(file->fd.get(), max_bytes);
}

std::string read_error_text(std::error_code ec, std::size_t max_bytes) {
    // The code does not carry the bound, so pass the one the read was given.
    if (ec == make_error_code(FileReadErrc::TooLarge)) return "larger than " + std::to_string(max_bytes) + " bytes";
    return ec.message();
}

}  // namespace vo::foundation
