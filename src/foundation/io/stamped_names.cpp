#include "foundation/io/stamped_names.hpp"

#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

namespace vo::foundation {

namespace fs = std::filesystem;

namespace {

std::string name_of(const StampedNames& names, std::string_view stamp, int count) {
    if (count == 1) return fmt::format("{}{}{}", names.prefix, stamp, names.suffix);
    return fmt::format("{}{}{}{}{}", names.prefix, stamp, names.separator, count, names.suffix);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

struct Stamped {
    std::string stamp;
    int count = 1;
    fs::path path;
    // Where the caller's own record of what it set aside puts it; past the
    // end for a file it did not set aside.
    std::size_t rank = 0;
    timespec set_aside{};  // the file's modification time: when it was set aside
};

// The stamp and count of `name` when it has exactly the form name_of() gives it.
std::optional<Stamped> made_here(std::string_view name, const StampedNames& names) {
    // The prefix and the suffix must not overlap ("vostrelle.log" beside
    // "vostrelle.<stamp>.log").
    if (name.size() < names.prefix.size() + names.suffix.size()) return std::nullopt;
    if (!name.starts_with(names.prefix) || !name.ends_with(names.suffix)) return std::nullopt;
    name.remove_prefix(names.prefix.size());
    name.remove_suffix(names.suffix.size());
    const auto size = names.stamp_form.size();
    if (name.size() < size) return std::nullopt;
    for (std::size_t i = 0; i < size; ++i) {
        const char want = names.stamp_form[i];
        if (want == '#' ? !digit(name[i]) : name[i] != want) return std::nullopt;
    }
    Stamped made{std::string(name.substr(0, size)), 1, {}};
    std::string_view rest = name.substr(size);
    if (rest.empty()) return made;
    if (rest.front() != names.separator) return std::nullopt;
    rest.remove_prefix(1);
    // Written by fmt without a sign or a leading zero.
    if (rest.empty() || rest.size() > 2 || rest.front() == '0' || !std::ranges::all_of(rest, digit))
        return std::nullopt;
    std::from_chars(rest.data(), rest.data() + rest.size(), made.count);
    if (made.count < 2 || made.count > kLastStampedCount) return std::nullopt;
    return made;
}

// Gives the file just moved to `to` the present moment as its modification
// time, the time the pruning orders by. A file the time cannot be set on
// keeps its own: it is still kept or removed by it.
void mark_set_aside(const fs::path& to) {
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 0, .tv_nsec = UTIME_NOW}};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

std::expected<fs::path, std::error_code> move_to_stamped(const fs::path& from, const fs::path& dir,
                                                         const StampedNames& names, std::string_view stamp) {
    // After the highest count the stamp already has, so that the newest is
    // always the highest even once older ones of that stamp are gone.
    int n = 1;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto made = made_here(it->path().filename().native(), names);
        if (made && made->stamp == stamp) n = std::max(n, made->count + 1);
    }
    for (; n <= kLastStampedCount; ++n) {
        fs::path to = dir / name_of(names, stamp, n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            mark_set_aside(to);
            return to;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return std::unexpected(last_error());
        // A file system that cannot refuse to replace: look first.
        if (fs::exists(fs::symlink_status(to, ec))) continue;
        if (::rename(from.c_str(), to.c_str()) == 0) {
            mark_set_aside(to);
            return to;
        }
        return std::unexpected(last_error());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::vector<FailedRemoval> remove_older_stamped(const fs::path& dir, const StampedNames& names, std::size_t keep,
                                                std::span<const fs::path> set_aside_here) {
    // The folder is opened once: what is judged of each file and its removal
    // happen in that one folder, whatever is swapped in at its path.
    const UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) return {};
    const int at = ::dirfd(listing.get());
    std::vector<Stamped> found;
    while (const dirent* entry = ::readdir(listing.get())) {
        auto made = made_here(entry->d_name, names);
        struct stat st {};
        if (!made || ::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        made->path = dir / entry->d_name;
        made->set_aside = st.st_mtim;
        const auto own = std::ranges::find_if(
            set_aside_here, [&](const fs::path& mine) { return mine.filename() == made->path.filename(); });
        made->rank = static_cast<std::size_t>(own - set_aside_here.begin());
        found.push_back(std::move(*made));
    }
    if (found.size() <= keep) return {};
    std::ranges::sort(found, [](const Stamped& a, const Stamped& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.set_aside.tv_sec != b.set_aside.tv_sec) return a.set_aside.tv_sec > b.set_aside.tv_sec;
        if (a.set_aside.tv_nsec != b.set_aside.tv_nsec) return a.set_aside.tv_nsec > b.set_aside.tv_nsec;
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.count > b.count;
    });
    std::vector<FailedRemoval> failed;
    for (std::size_t i = keep; i < found.size(); ++i) {
        // unlinkat without AT_REMOVEDIR takes no folder and never acts
        // through a link, whatever was put at the name since it was looked at.
        if (::unlinkat(at, found[i].path.filename().c_str(), 0) == 0 || errno == ENOENT) continue;
        failed.push_back({found[i].path, last_error()});
    }
    return failed;
}

}  // namespace vo::foundation
