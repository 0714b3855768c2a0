/*
 * Finds crash logs, autosaves and scene backups and copies one of them to a new file beside it.
 * roots() lists the folders, classify() picks files by name, and open_own_regular_file() lets
 * through regular files of the current user; scan() combines the three into a list sorted newest
 * first. recover_copy() runs the scan again and accepts just a path found in it, then opens the
 * source afresh and copies it through descriptors. Folders and files that cannot be read are left
 * out of the scan without an error.
 */
#include "session/recovery.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/os_error.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>

namespace vo::session::recovery {

namespace fs = std::filesystem;

namespace {

// Changes A to Z alone, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// "2024-05-01T10:00:00.250+00:00", the fraction only when not zero, in the
// fewest of 3, 6 or 9 digits that keep it exact.
std::string rfc3339(const timespec& ts) {
    std::tm tm{};
    const std::time_t secs = ts.tv_sec;
    if (::gmtime_r(&secs, &tm) == nullptr) return "";
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // 250000000 ns divides by 1000000 and becomes .250; 1500 ns divides by neither 1000000 nor
    // 1000 and needs all nine digits, .000001500.
    const long ns = ts.tv_nsec;
    if (ns != 0) {
        if (ns % 1000000 == 0) out += fmt::format(".{:03}", ns / 1000000);
        else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
        else out += fmt::format(".{:09}", ns);
    }
    return out + "+00:00";
}

fs::path temp_dir() {
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
    return "/tmp";
}

std::vector<fs::path> roots() {
    std::vector<fs::path> out;
    if (const char* h = std::getenv("HOUDINI_TEMP_DIR"); h != nullptr && foundation::utf8::is_valid(h)) {
        out.emplace_back(h);
        out.push_back(fs::path(h) / "houdini_temp");
    }
    const fs::path tmp = temp_dir();
    out.push_back(tmp / "houdini_temp");
    out.push_back(tmp);
    if (auto home = foundation::paths::user_home_dir()) {
        std::error_code ec;
        fs::directory_iterator it(*home, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // A separate error code, so that one entry that cannot be examined does not end the
            // loop over the home folder.
            std::error_code type_ec;
            if (foundation::utf8::is_valid(name) && name.starts_with("houdini") && it->is_directory(type_ec))
                out.push_back(it->path() / "backup");
        }
    }
    // The same folder can come in twice: with HOUDINI_TEMP_DIR set to /tmp and no TMPDIR, both
    // /tmp and /tmp/houdini_temp are added two times. Without this step their files would be
    // listed twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The roots include the world-writable temporary folder, where anyone may
// place a link or a FIFO under a crash log's name: only a regular file of
// this user, opened without following a link and judged by what was opened,
// is taken, without waiting on a FIFO. A scene is copied in pieces, so any
// size will do; why another was refused is in `why`.
foundation::UniqueFd open_own_regular_file(const fs::path& path, struct stat& st, std::error_code& why) {
    auto file = foundation::open_regular_file(path, std::numeric_limits<std::size_t>::max(), foundation::Links::Refuse);
    if (!file) {
        why = file.error();
        return {};
    }
    if (::fstat(file->fd.get(), &st) != 0) {
        why = foundation::last_error();
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        why = std::make_error_code(std::errc::permission_denied);
        return {};
    }
    return std::move(file->fd);
}

}  // namespace

// Scene names are tested for autosave before backup, so shot_autosave_bak1.hip is an autosave,
// while a plain shot.hip is no candidate. A name with "crash" in it but a scene extension falls
// through to the second test.
std::string classify(std::string_view file_name) {
    const std::string n = lower_ascii(file_name);
    if ((contains(n, "crash") || contains(n, "traceback")) && (n.ends_with(".txt") || n.ends_with(".log")))
        return "crash";
    if (n.ends_with(".hip") || n.ends_with(".hiplc") || n.ends_with(".hipnc")) {
        if (contains(n, "autosave")) return "autosave";
        if (contains(n, "_bak") || contains(n, "backup") || contains(n, ".bak")) return "backup";
    }
    return "";
}

std::vector<RecoveryCandidate> scan() {
    std::vector<RecoveryCandidate> found;
    for (const auto& root : roots()) {
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // from_lossy() would alter an invalid name, and the path handed out would no longer
            // lead to the file.
            if (!foundation::utf8::is_valid(name)) continue;
            std::string kind = classify(name);
            if (kind.empty()) continue;
            struct stat st {};
            std::error_code why;
            if (!open_own_regular_file(it->path(), st, why)) continue;
            found.push_back(RecoveryCandidate{foundation::utf8::from_lossy(it->path().native()), rfc3339(st.st_mtim),
                                              static_cast<std::uint64_t>(st.st_size), std::move(kind)});
        }
    }
    // Comparing the texts gives time order: the fields have fixed width, and where one fraction
    // ends sooner its "+" sorts before "." and before digits, so 10:00:00+00:00 counts as older
    // than 10:00:00.250+00:00. An empty time goes last.
    std::stable_sort(found.begin(), found.end(),
                     [](const RecoveryCandidate& a, const RecoveryCandidate& b) { return a.modified > b.modified; });
    return found;
}

std::expected<std::string, model::AppError> recover_copy(const std::string& path) {
    const auto fail = [](std::string message) {
        return std::unexpected(model::AppError(model::ErrorCode::ValidationError, std::move(message)));
    };
    const auto candidates = scan();
    if (std::none_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.path == path; }))
        return fail("path is not a recognized recovery candidate");
    const fs::path source(path);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // extension() includes the dot, which the format below adds itself: shot.hip at second
    // 1700000000 becomes shot-recovered-1700000000.hip.
    std::string ext = source.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    const fs::path copy = source.parent_path() / fmt::format("{}-recovered-{}.{}", source.stem().string(), secs, ext);
    // symlink_status() looks at a link itself, so a link to nothing also counts as existing.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(copy, ec))) return fail("recovered file already exists");

    struct stat st {};
    // The file may have been swapped for a link since the scan.
    std::error_code why;
    foundation::UniqueFd in = open_own_regular_file(source, st, why);
    if (!in) return fail(fmt::format("copy failed: {}", why.message()));
    // O_EXCL: a file or link that appeared since the check above is never
    // written through or replaced.
    foundation::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        if (errno == EEXIST) return fail("recovered file already exists");
        return fail(fmt::format("copy failed: {}", std::strerror(errno)));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n == 0) break;
        bool ok = n > 0;
        // write() may take less than asked: after 40000 of 65536 bytes the next call starts at buf
        // + 40000 for the other 25536. A failed read leaves ok false and skips this loop.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
            ok = w > 0;
            done += w;
        }
        if (!ok) {
            // Kept before unlink(), which can overwrite errno; the unfinished copy is removed so
            // that it is not taken for a complete one.
            const int err = errno;
            ::unlink(copy.c_str());
            return fail(fmt::format("copy failed: {}", std::strerror(err)));
        }
    }
    ::fchmod(out.get(), st.st_mode & 0777);
    return foundation::utf8::from_lossy(copy.native());
}

}  // namespace vo::session::recovery
