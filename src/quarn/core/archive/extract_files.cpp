/*
 * Unpacks through open descriptors below the destination, so a name swapped or a link planted
 * meanwhile is caught rather than followed. The destination is a folder from extract_into, which
 * takes back what it made on failure, or a staging folder that is later renamed into place or
 * discarded. Inside it DirTree hands out open folders, OutFile::create_in makes a file in one,
 * write_at fills it, and finish or close ends it. The name helpers, limit errors and WrittenPaths
 * are not called on that way, so an extractor applies them itself.
 */
#include "quarn/core/archive/extract_files.hpp"

#include "foundation/io/file_id.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/process_umask.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "foundation/text/uuid.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/core/store/exec_mode.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarn::core::archive {
namespace fs = std::filesystem;
using vo::foundation::last_error;
using vo::foundation::UniqueFd;

// The umask is applied by hand because fchmod, unlike open, ignores it. With umask 022 a declared
// 0444 becomes 0644, and 04755 becomes 0755. None comes back just when nothing was declared and
// `executable` is false.
std::optional<mode_t> final_mode(const fs::path& file, std::optional<std::uint32_t> declared, bool executable,
                                 mode_t umask) {
    const std::uint32_t allowed = ~static_cast<std::uint32_t>(umask) & 0777u;
    const std::uint32_t m = declared ? ((*declared & allowed) | 0600u) : 0644u;
    if ((m & 0111u) == 0 && (m & 0444u) != 0 && executable) {
        // A read bit shifted right by two lands on the execute bit of its own class, so only those
        // who may read may execute. With umask 022, 0644 yields 0111 and ends as 0755. The last
        // mask also narrows an undeclared mode, whose 0644 has not met the umask yet: 077 cuts
        // 0755 to 0700.
        const std::uint32_t promoted = (m | ((m >> 2) & 0111u)) & (allowed | 0600u);
        vo::foundation::log::debug(kExtractLogTarget, "Restoring executable bit on {} (archive declared {:04o})",
                                   config::debug_path(file), declared ? (*declared & 07777u) : m);
        return static_cast<mode_t>(promoted);
    }
    if (declared) return static_cast<mode_t>(m);
    return std::nullopt;
}

mode_t extraction_umask() { return vo::foundation::process_umask().value_or(077); }

std::expected<void, FetchError> extract_into(
    const fs::path& dest, const std::function<std::expected<void, FetchError>(int dest_fd)>& extract) {
    // The folders missing now, innermost first: the ones a refusal takes back.
    std::vector<fs::path> made;
    std::error_code ec;
    // symlink_status does not follow, so a dangling link counts as present. For /x/a/b where just
    // /x exists, `made` becomes /x/a/b, /x/a. The root is its own parent, hence the break.
    for (auto dir = dest.lexically_normal(); !dir.empty() && !fs::exists(fs::symlink_status(dir, ec));
         dir = dir.parent_path()) {
        made.push_back(dir);
        if (dir == dir.parent_path()) break;
    }
    // rmdir refuses a folder that is not empty, and the first refusal ends the loop: the parent of
    // a folder that stays cannot be empty either.
    const auto take_back = [&] {
        for (const auto& dir : made)
            if (::rmdir(dir.c_str()) != 0) break;
    };
    fs::create_directories(dest, ec);
    if (ec) {
        take_back();
        return std::unexpected(FetchError::io_error(ec));
    }
    UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        // Saved before take_back, whose rmdir calls may overwrite errno.
        const auto error = last_error();
        take_back();
        return std::unexpected(FetchError::io_error(error));
    }
    auto done = extract(fd.get());
    if (!done) take_back();
    return done;
}

std::expected<StagingDir, std::error_code> make_staging_dir(const fs::path& parent, std::string_view prefix,
                                                            mode_t mode) {
    UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(last_error());
    // A taken name costs one attempt and a fresh one is drawn; other mkdirat errors end the search
    // at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string random = vo::foundation::uuid::new_v4();
        std::erase(random, '-');
        // Without dashes a UUID is 32 hex digits; the last 16 leave out the version digit, which
        // is the same in every v4 UUID.
        const std::string name = fmt::format("{}{}-{}", prefix, ::getpid(), random.substr(random.size() - 16));
        if (::mkdirat(dir.get(), name.c_str(), mode) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(last_error());
        }
        UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(last_error());
        return StagingDir{parent / name, std::move(fd), std::move(dir), name};
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

namespace {

// Empties an open folder: everything inside goes, no link followed.
void empty_folder(int fd) {
    auto names = vo::foundation::list_names(fd);
    if (!names) return;
    for (const auto& name : *names) (void)vo::foundation::remove_tree_at(fd, name);
}

}  // namespace

std::expected<void, FetchError> rename_staging(const StagingDir& staging, const std::string& to) {
    const auto mine = vo::foundation::file_id(staging.fd.get());
    // Checked before the comparisons below, so that an identity that could not be read is never
    // matched against another failed lookup.
    if (!mine) return std::unexpected(FetchError::io_error(last_error()));
    auto replaced = [&] {
        return FetchError::io_text(fmt::format("{} was replaced by another entry while the package was unpacked",
                                               vo::foundation::utf8::from_lossy(staging.path.native())));
    };
    if (vo::foundation::file_id_at(staging.parent.get(), staging.name) != mine) return std::unexpected(replaced());
    if (::renameat(staging.parent.get(), staging.name.c_str(), staging.parent.get(), to.c_str()) != 0)
        return std::unexpected(FetchError::io_error(last_error()));
    // Swapped in between the look and the rename: what now stands at `to`
    // is not the package, and goes again.
    if (vo::foundation::file_id_at(staging.parent.get(), to) != mine) {
        (void)vo::foundation::remove_tree_at(staging.parent.get(), to);
        return std::unexpected(replaced());
    }
    return {};
}

void discard_staging(const StagingDir& staging) {
    const auto mine = vo::foundation::file_id(staging.fd.get());
    // remove_tree_at yields a false value on success, so the early return means the tree is gone.
    // A changed name, an unreadable identity or a partial removal falls through to emptying the
    // held folder.
    if (mine && vo::foundation::file_id_at(staging.parent.get(), staging.name) == mine &&
        !vo::foundation::remove_tree_at(staging.parent.get(), staging.name))
        return;
    empty_folder(staging.fd.get());
}

namespace {

// Folders kept open by a DirTree besides its root.
constexpr std::size_t kOpenDirs = 16;

// The folder `name` inside `parent`, made when missing; a link (or anything
// but a folder) in its place fails rather than being followed.
std::expected<DirTree::Dir, FetchError> open_child_dir(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(FetchError::io_error(last_error()));
    UniqueFd child(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return std::unexpected(FetchError::io_error(last_error()));
    return std::make_shared<const UniqueFd>(std::move(child));
}

}  // namespace

std::expected<DirTree, FetchError> DirTree::open(const fs::path& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(FetchError::io_error(last_error()));
    return adopt(std::move(fd));
}

DirTree DirTree::adopt(UniqueFd root) { return DirTree(std::make_shared<const UniqueFd>(std::move(root))); }

// With "a" open and `rel` "a/b/c", the walk starts at offset 2, opens b under a, then c under b,
// and remembers "a/b" and "a/b/c". Keys enter recent_ only once their whole path was walked, so a
// match skips only components that passed the ".." check.
std::expected<DirTree::Dir, FetchError> DirTree::ensure(std::string_view rel) {
    if (rel.empty()) return root_;
    // The walk starts at the deepest folder on the way that is open already:
    // `rel` itself, or the longest of its ancestors.
    Dir dir = root_;
    std::size_t at = 0;  // where the part of `rel` below `dir` starts
    std::size_t best = 0;
    for (const auto& [key, open] : recent_) {
        if (key.size() <= best || !rel.starts_with(key)) continue;
        // The match must end at a component border: for "a/bc" the key "a/b" is a text prefix but
        // another folder.
        if (key.size() < rel.size() && rel[key.size()] != '/') continue;
        best = key.size();
        dir = open;
    }
    if (best == rel.size()) {
        remember(rel, dir);
        return dir;
    }
    if (best > 0) at = best + 1;
    // One level at a time, holding only the folder in hand and the one above:
    // no recursion and no descriptor per level, so any depth is walked.
    Dir parent;
    std::size_t parent_end = 0;  // the length of the part of `rel` that `parent` stands for
    while (at <= rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view part = rel.substr(at, end - at);
        if (part == "..") return std::unexpected(FetchError::traversal(vo::foundation::utf8::from_lossy(rel)));
        if (!part.empty() && part != ".") {
            auto child = open_child_dir(dir->get(), std::string(part));
            if (!child) return child;
            // For c in "a/b/c", `at` is 4, so the folder above is keyed by the first 3 characters,
            // "a/b". A first component gives 0, the root, which root_ holds already.
            parent_end = at == 0 ? 0 : at - 1;
            parent = std::exchange(dir, std::move(*child));
        }
        at = end + 1;
    }
    // The folder above is kept too: its other folders are likely next.
    if (parent && parent_end > 0) remember(rel.substr(0, parent_end), parent);
    remember(rel, dir);
    return dir;
}

// Keeps keys unique and ordered by use: with [a, b, c], using a gives [b, c, a], and a new key in
// a full list evicts the front. Eviction drops one reference, so the descriptor stays open while a
// writer still shares it.
void DirTree::remember(std::string_view rel, const Dir& dir) {
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
        if (it->first != rel) continue;
        it->second = dir;
        std::rotate(it, it + 1, recent_.end());
        return;
    }
    if (recent_.size() == kOpenDirs) recent_.erase(recent_.begin());
    recent_.emplace_back(std::string(rel), dir);
}

std::expected<OutFile, FetchError> OutFile::create_in(const UniqueFd& dir, const std::string& name, fs::path path) {
    // Every file is made new: an entry already there (a file, a link, a hard
    // link to a file elsewhere) is removed, never followed or written through.
    // Opening it with O_TRUNC would overwrite whatever a hard link planted in
    // the target shares its content with.
    const int at = dir.get();
    // With flags 0 unlinkat removes no folder: one standing at this name is reported as an error,
    // not deleted with its content.
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(FetchError::io_error(last_error()));
    // O_EXCL fails the open if an entry appears after the unlink. The process umask narrows 0666,
    // and that mode stays when finish has none to set or close is called directly.
    UniqueFd fd(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(FetchError::io_error(last_error()));
    return OutFile(std::move(fd), std::move(path));
}

std::expected<void, FetchError> OutFile::write_at(const char* data, std::size_t n,
                                                  std::optional<std::uint64_t> offset) {
    // Sequential writes may bring the first bytes in pieces: 2 bytes and then 3 copy 2 and 2,
    // filling head_. A positioned write counts only at offset 0.
    if (head_n_ < 4 && (!offset || *offset == 0)) {
        const std::size_t take = std::min<std::size_t>(4 - head_n_, n);
        std::memcpy(head_ + head_n_, data, take);
        head_n_ += take;
    }
    std::uint64_t at = offset.value_or(0);
    while (n > 0) {
        // Both calls may write less than asked, so the pointer, count and offset advance by `w`
        // and the rest is tried again. An EINTR failure wrote nothing and is simply repeated.
        const ssize_t w = offset ? ::pwrite(fd_.get(), data, n, static_cast<off_t>(at)) : ::write(fd_.get(), data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(FetchError::io_error(last_error()));
        data += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return {};
}

std::expected<void, FetchError> OutFile::truncate(std::uint64_t size) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
        return std::unexpected(FetchError::io_error(last_error()));
    return {};
}

std::expected<void, FetchError> OutFile::finish(std::optional<std::uint32_t> declared, mode_t umask) {
    auto mode = final_mode(path_, declared, exec_mode::looks_executable(head_, head_n_), umask);
    if (mode && ::fchmod(fd_.get(), *mode) != 0) return std::unexpected(FetchError::io_error(last_error()));
    return close();
}

std::expected<void, FetchError> OutFile::close() {
    // Closed here rather than by the holder so a failed close is reported.
    if (::close(fd_.release()) != 0 && errno != EINTR) return std::unexpected(FetchError::io_error(last_error()));
    return {};
}

std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An empty string means nothing is left after the prefix; none means no match. Prefix "pkg" turns
// "pkg/./a//b" into "a/b". A ".." is kept here; DirTree::ensure refuses it.
std::optional<std::string> strip_components(std::string_view path, std::string_view prefix) {
    // "/" has no components and would match every path below. Here it takes absolute paths only
    // and drops the leading slashes, "//usr/bin" giving "usr/bin"; the rest stays as stored.
    if (prefix == "/") {
        if (path.empty() || path.front() != '/') return std::nullopt;
        std::size_t i = path.find_first_not_of('/');
        return std::string(i == std::string_view::npos ? std::string_view{} : path.substr(i));
    }
    auto pc = split_components(path);
    auto xc = split_components(prefix);
    // Leading "." components are part of the path as stored ("./pkg/a").
    if (xc.size() > pc.size()) return std::nullopt;
    for (std::size_t i = 0; i < xc.size(); ++i)
        if (pc[i] != xc[i]) return std::nullopt;
    std::string out;
    for (std::size_t i = xc.size(); i < pc.size(); ++i) {
        if (pc[i] == ".") continue;
        if (!out.empty()) out += '/';
        out += pc[i];
    }
    return out;
}

FetchError limit_exceeded_entries(std::uint64_t count, std::uint64_t max) {
    return FetchError::extraction(fmt::format("archive holds {} entries, more than the limit of {}", count, max));
}

FetchError limit_exceeded_bytes(std::uint64_t max) {
    return FetchError::extraction(fmt::format("archive would unpack to more than {} bytes", max));
}

FetchError no_room(std::uint64_t total, std::uint64_t available) {
    return FetchError::extraction(fmt::format(
        "archive would unpack to {} bytes, more than the {} bytes free on the target file system", total, available));
}

FetchError limit_exceeded_names(std::uint64_t max) {
    return FetchError::extraction(fmt::format("archive entry names take more than {} bytes", max));
}

std::optional<std::uint64_t> available_bytes_in(int dir_fd) {
    struct statvfs st {};
    if (::fstatvfs(dir_fd, &st) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize: 1000 units of 4096 bytes give 4096000. Widening first
    // keeps the product in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Names are compared as exact text, so "a/b" and "a//b" count as two: pass one spelling for each
// path. A claim is not withdrawn, even if the write then fails.
std::expected<void, FetchError> WrittenPaths::claim(const std::string& rel) {
    if (seen_.insert(rel).second) return {};
    return std::unexpected(FetchError::extraction(
        fmt::format("archive holds more than one entry for {}", vo::foundation::utf8::from_lossy(rel))));
}

}  // namespace quarn::core::archive
