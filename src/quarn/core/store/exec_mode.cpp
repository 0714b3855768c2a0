#include "quarn/core/store/exec_mode.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/package/atomic_write.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::core::exec_mode {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using config::debug_path;
using vo::foundation::last_error;
using vo::foundation::UniqueDir;
using vo::foundation::UniqueFd;

namespace {

constexpr std::string_view kTarget = "quarn_core::exec_mode";
constexpr mode_t kExecBits = 0111;

bool fd_looks_executable(int fd) {
    unsigned char head[4];
    std::size_t held = 0;
    while (held < sizeof head) {
        const auto n = ::read(fd, head + held, sizeof head - held);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        held += static_cast<std::size_t>(n);
    }
    return looks_executable(head, held);
}

// The stamp holds "1", give or take surrounding white space. The program
// writes it as a file of its own: a link at its name says nothing.
bool stamp_says_done(const fs::path& stamp) {
    // Anything longer is far too long to be a stamp.
    constexpr std::size_t kStampBound = 255;
    const auto text = vo::foundation::read_regular_file(stamp, kStampBound, vo::foundation::Links::Refuse);
    return text && vo::foundation::utf8::is_valid(*text) && vo::foundation::text::trim_unicode(*text) == "1";
}

// Gives each class that may read an execute bit, when the file has none and
// its content says it is a program. Opened without following links and
// changed through the open descriptor, so a file swapped for a link in the
// meantime cannot redirect the change.
bool repair_file(int dir_fd, const char* name, const fs::path& path, mode_t mode) {
    const mode_t old_bits = mode & 07777;
    if ((old_bits & kExecBits) != 0) return false;
    const mode_t new_bits = old_bits | ((old_bits >> 2) & kExecBits);
    if (new_bits == old_bits) return false;
    // Only its first bytes are read: no size bound.
    const auto file = vo::foundation::open_regular_file(name, SIZE_MAX, vo::foundation::Links::Refuse, dir_fd);
    if (!file || !fd_looks_executable(file->fd.get())) return false;
    if (::fchmod(file->fd.get(), new_bits) != 0) {
        log::warn(kTarget, "Could not restore the executable bit on {}: {}", debug_path(path), last_error().message());
        return false;
    }
    log::debug(kTarget, "Restored executable bit on {} ({:04o} -> {:04o})", debug_path(path),
               static_cast<unsigned>(old_bits), static_cast<unsigned>(new_bits));
    return true;
}

void skip_unreadable(const fs::path& path, std::error_code ec) {
    log::warn(kTarget, "Skipping unreadable entry while repairing modes: {}",
              fmt::format("{}: {}", debug_path(path), ec.message()));
}

// Depth first, in directory order; the directory open as `dir` is `path`.
std::size_t repair_dir(UniqueFd dir, const fs::path& path) {
    const int dir_fd = dir.get();
    const UniqueDir stream(::fdopendir(dir_fd));
    if (!stream) {
        skip_unreadable(path, last_error());
        return 0;
    }
    (void)dir.release();  // closed with the stream
    std::size_t count = 0;
    std::vector<std::string> subdirs;
    while (true) {
        errno = 0;
        const dirent* d = ::readdir(stream.get());
        if (d == nullptr) {
            if (errno != 0) skip_unreadable(path, last_error());
            break;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.emplace_back(name);
        } else if (S_ISREG(st.st_mode)) {
            if (repair_file(dir_fd, d->d_name, path / name, st.st_mode)) ++count;
        }
    }
    for (const auto& name : subdirs) {
        UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
            skip_unreadable(path / name, last_error());
            continue;
        }
        count += repair_dir(std::move(sub), path / name);
    }
    return count;
}

// The root is followed when it is a link; below it nothing is. None when the
// root itself cannot be read: nothing was swept, so nothing may be recorded.
std::optional<std::size_t> repair_tree(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        skip_unreadable(root, last_error());
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) {
        const auto parent = root.parent_path();
        const auto name = root.filename();
        UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid() || name.empty()) return std::size_t{0};
        return std::size_t{repair_file(dir.get(), name.c_str(), root, st.st_mode) ? 1u : 0u};
    }
    if (!S_ISDIR(st.st_mode)) return std::size_t{0};
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        skip_unreadable(root, last_error());
        return std::nullopt;
    }
    return repair_dir(std::move(fd), root);
}

// Replaced, never opened: whatever another process put at the name (a FIFO
// that would hold the write for good, a link to a file elsewhere) goes, and
// only a folder there keeps the stamp from being written.
void write_stamp(const fs::path& stamp) {
    if (auto written = package::atomic_write::atomic_write(stamp, "1"); !written) {
        log::warn(kTarget, "Could not record the executable-mode sweep at {}: {} (harmless; the sweep will run again)",
                  debug_path(stamp), written.error().source.message());
    }
}

}  // namespace

bool looks_executable(const unsigned char* b, std::size_t n) {
    if (n >= 2 && b[0] == '#' && b[1] == '!') return true;
    if (n < 4) return false;
    static constexpr std::array<std::array<unsigned char, 4>, 7> kMagic = {{
        {0x7F, 0x45, 0x4C, 0x46},  // ELF
        {0xFE, 0xED, 0xFA, 0xCE},  // Mach-O, 32-bit, big-endian
        {0xFE, 0xED, 0xFA, 0xCF},  // Mach-O, 64-bit, big-endian
        {0xCE, 0xFA, 0xED, 0xFE},  // Mach-O, 32-bit, little-endian
        {0xCF, 0xFA, 0xED, 0xFE},  // Mach-O, 64-bit, little-endian
        {0xCA, 0xFE, 0xBA, 0xBE},  // universal
        {0xBE, 0xBA, 0xFE, 0xCA},  // universal, swapped
    }};
    for (const auto& m : kMagic) {
        if (std::memcmp(b, m.data(), 4) == 0) return true;
    }
    return false;
}

bool looks_executable(const fs::path& file) {
    const auto opened = vo::foundation::open_regular_file(file, SIZE_MAX);
    return opened && fd_looks_executable(opened->fd.get());
}

std::optional<fs::path> stamp_path(const fs::path& dir) {
    // Trailing separators and "." components do not name anything.
    std::vector<fs::path> parts;
    for (const auto& part : dir) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    const auto& last = parts.back().native();
    if (last == ".." || last == "/" || !vo::foundation::utf8::is_valid(last)) return std::nullopt;
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    return parent / (last + ".exec-modes");
}

std::size_t ensure_repaired(const fs::path& dir) {
    const auto stamp = stamp_path(dir);
    if (stamp && stamp_says_done(*stamp)) return 0;
    const auto count = repair_tree(dir);
    if (!count) return 0;
    if (*count > 0) log::debug(kTarget, "Restored the executable bit on {} file(s) under {}", *count, debug_path(dir));
    if (stamp) write_stamp(*stamp);
    return *count;
}

void forget_repair(const fs::path& dir) {
    if (const auto stamp = stamp_path(dir)) ::unlink(stamp->c_str());
}

}  // namespace quarn::core::exec_mode
