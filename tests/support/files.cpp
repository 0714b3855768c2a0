/*
 * Puts files, FIFOs, links and folders on disk for tests and reads back what stands there.
 * write_file and read_file are the base: plant builds its folder through the first, while
 * still_planted and line_after look through the second. place_unreadable and plant both clear the
 * name before creating anything, so a test can reuse one path for several kinds. Setup trouble
 * shows up as a test failure or a filesystem exception, while the readers give an empty, zero or
 * false result.
 */
#include "support/files.hpp"

#include "foundation/io/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace vo::test {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // A bare file name has an empty parent, so there is no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the disk only on close, so the stream is checked afterwards; that
    // one check covers a failed open, write or flush.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write test file " << path;
}

std::string read_file(const std::filesystem::path& path) {
    auto bytes = foundation::read_regular_file(path, foundation::kArchiveFileBound);
    return bytes ? std::move(*bytes) : std::string();
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits: a regular file's 0100644 becomes 0644.
    return st.st_mode & 07777;
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reads the link itself, so replacing a link changes the result even when both links
    // lead to the same file.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

void place_unreadable(const std::filesystem::path& path, Unreadable kind) {
    std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    // remove_all deletes a link without following it, so the target of an earlier link survives.
    std::filesystem::remove_all(path, ec);
    switch (kind) {
        case Unreadable::Fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make a FIFO at " << path;
            return;
        case Unreadable::LinkToDevZero: std::filesystem::create_symlink("/dev/zero", path); return;
        case Unreadable::SparseTerabyte: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Growing by ftruncate sets the length to 2^40 bytes without writing data; off_t is
            // widened before the shift, as a plain int would overflow.
            if (fd < 0 || ::ftruncate(fd, off_t{1} << 40) != 0)
                ADD_FAILURE() << "cannot make a sparse file at " << path;
            if (fd >= 0) ::close(fd);
            return;
        }
    }
}

const char* describe(Unreadable kind) {
    switch (kind) {
        case Unreadable::Fifo: return "a FIFO";
        case Unreadable::LinkToDevZero: return "a link to /dev/zero";
        case Unreadable::SparseTerabyte: return "a sparse terabyte";
    }
    return "?";
}

void plant(const std::filesystem::path& path, Planted kind, const std::filesystem::path& outside) {
    std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (kind) {
        case Planted::Fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make a FIFO at " << path;
            return;
        case Planted::LinkOutside: std::filesystem::create_symlink(outside, path); return;
        // Writing the inner file creates the folder at `path` as its parent.
        case Planted::Folder: write_file(path / "kept", "kept"); return;
        case Planted::LinkDangling: std::filesystem::create_symlink(path.parent_path() / "nowhere", path); return;
    }
}

const char* describe(Planted kind) {
    switch (kind) {
        case Planted::Fifo: return "a FIFO";
        case Planted::LinkOutside: return "a link to a file outside";
        case Planted::Folder: return "a folder";
        case Planted::LinkDangling: return "a dangling link";
    }
    return "?";
}

bool still_planted(const std::filesystem::path& path, Planted kind) {
    std::error_code ec;
    // The status is taken without following links, so a dangling link still counts as a link; a
    // missing path matches no kind.
    const auto status = std::filesystem::symlink_status(path, ec);
    switch (kind) {
        case Planted::Fifo: return std::filesystem::is_fifo(status);
        case Planted::LinkOutside:
        case Planted::LinkDangling: return std::filesystem::is_symlink(status);
        case Planted::Folder: return std::filesystem::is_directory(status) && read_file(path / "kept") == "kept";
    }
    return false;
}

std::optional<std::string> line_after(const std::filesystem::path& path, const std::string& prefix,
                                      std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string text = read_file(path);
        for (std::size_t at = 0; at < text.size();) {
            const auto nl = text.find('\n', at);
            const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            // With prefix "pid ", the text "pid 41\nok\n" returns "41"; the earliest matching line
            // wins.
            if (line.starts_with(prefix)) return line.substr(prefix.size());
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        // The deadline is tested after a scan, so even a zero limit reads the file once.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vo::test
