/*
 * Answers package lookups from JSON lines in a local git checkout and runs git only to create that
 * checkout or bring it forward. Lookups first pass through ensure_cached, which starts an update
 * when config.json is missing, while refresh goes through update_cache and runs git regardless.
 * Both paths take a mutex chosen by cache folder and then wait for run_update on the blocking
 * pool. get_versions maps a name to one file, get_version filters that result, and search walks
 * the tree; for_each_line parses for them, so one malformed line fails the whole operation.
 */
#include "quarn/core/registry/git_registry.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/process/task_runtime.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/registry/transfer_slots.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace quarn::core {
namespace {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;
namespace process = vo::foundation::process;
constexpr std::string_view kGitRegistryTarget = "quarn_core::registry::git";

RegistryError git_error(std::string message) { return RegistryError{RegistryError::GitError{std::move(message)}}; }
RegistryError git_parse_error(std::string message) {
    return RegistryError{RegistryError::ParseError{std::move(message)}};
}
RegistryError io_error(std::string_view op, const fs::path& path, std::error_code ec) {
    return RegistryError{RegistryError::Io{package::IoOp::wrap(op, path, ec)}};
}

// The system's error text the way users see it elsewhere: "... (os error 2)".
std::string os_error_text(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// ---- text ---------------------------------------------------------------------

// Decodes one code point at `i`; an invalid sequence yields nothing and one byte.
std::optional<char32_t> decode_at(std::string_view s, std::size_t& i) {
    // The caller must ensure `i < s.size()`; the first byte is read without a check.
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xC3 starts with 110, so 2. A stray continuation byte such
    // as 0xA9 matches no pattern and gives 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        // Moving one byte keeps the caller's loop advancing and lets the next byte be tried as a
        // fresh start.
        ++i;
        return std::nullopt;
    }
    // Strips the length marker and keeps the payload bits of the first byte.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b >> 6) != 0x2) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: 0xC3 0x89 starts as 0x03, is shifted to 0xC0 and
        // joined with 0x09, giving 0xC9, "É".
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Lower-cases every character by its Unicode mapping (the C.UTF-8 tables, so
// "É" and "Σ" fold as well as ASCII). Bytes that are not UTF-8 stay as they are.
std::string lower_unicode(std::string_view text) {
    // Created once and kept for the life of the process, without changing the process locale. If
    // creation fails the handle is null and only ASCII letters are lowered.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        auto cp = decode_at(text, i);
        if (!cp) {
            // `start` is needed because decode_at has already moved `i` past the bad byte.
            out += text[start];
            continue;
        }
        char32_t lower = *cp;
        if (*cp < 0x80) {
            if (*cp >= 'A' && *cp <= 'Z') lower = *cp + 32;
        } else if (utf8 != static_cast<locale_t>(nullptr)) {
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), utf8));
        }
        // The lowered character may take a different number of bytes, so offsets in the result
        // need not match those in `text`.
        vo::foundation::utf8::append(out, lower);
    }
    return out;
}

// ---- index files --------------------------------------------------------------

RegistryResult<std::string> read_index_file(const fs::path& path) {
    // The checkout is the registry's to fill: a FIFO there is refused, not waited on.
    auto read = vo::foundation::read_regular_file(path, vo::foundation::kTextFileBound);
    if (!read) return std::unexpected(io_error("read registry index", path, read.error()));
    std::string text = std::move(*read);
    // Checked for the whole file before parsing, so bad bytes surface as an I/O error on the path
    // and not as a parse error on some line.
    if (!vo::foundation::utf8::is_valid(text))
        return std::unexpected(
            io_error("read registry index", path, std::make_error_code(std::errc::illegal_byte_sequence)));
    return text;
}

// Calls `on_entry` for each build line of one index file, in file order.
template <typename OnEntry>
RegistryResult<void> for_each_line(const fs::path& path, OnEntry&& on_entry) {
    auto text = read_index_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    // The line views point into `text`, which therefore has to outlive the loop.
    std::string_view rest = *text;
    // Blank lines are counted too, so the number in an error matches the line in the file.
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // A last line without a newline empties `rest`, which ends the loop after that line is
        // handled.
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = vo::foundation::text::trim_unicode(line);
        if (line.empty()) continue;
        auto entry = json::read_text<RegistryEntry>(line);
        // Entries before a bad line have already gone to `on_entry`; the callers here discard what
        // they gathered when this fails.
        if (!entry)
            return std::unexpected(git_parse_error(
                fmt::format("Failed to parse line {} of {}: {}", number, path.string(), entry.error().to_string())));
        on_entry(std::move(*entry));
    }
    return {};
}

// ---- git ------------------------------------------------------------------------

std::mutex& update_lock_for(const fs::path& cache_dir) {
    // `guard` protects only the map. The caller locks the returned mutex after `guard` is
    // released, so a long clone in one folder does not hold up updates of another.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    // An absolute, normalised key lets "cache/acme" and "cache/./acme" share one mutex. If the
    // path cannot be made absolute, the spelling given is used.
    fs::path key = fs::absolute(cache_dir, ec);
    if (ec) key = cache_dir;
    std::lock_guard lock(guard);
    auto& slot = locks[key.lexically_normal().string()];
    // Entries are not erased, so the returned reference stays valid after `guard` is released.
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Runs on a pool thread while the requesting thread holds the folder's mutex, so it must not take
// that mutex itself.
RegistryResult<void> run_update(const std::string& name, const std::string& url, const fs::path& cache_dir) {
    // An index clone or pull counts against the same limit as downloads.
    const auto slot = http::TransferSlot::acquire();
    std::error_code ec;
    // The test is for .git and not config.json: a checkout that lacks config.json must be pulled,
    // as git refuses to clone into a folder that is not empty.
    if (fs::exists(cache_dir / ".git", ec)) {
        log::info(kGitRegistryTarget, "Updating registry index '{}'...", name);
        // With --ff-only, diverged history makes the pull fail instead of creating a merge commit
        // in the cache.
        process::Command pull{.program = "git", .args = {"pull", "--ff-only", "-q"}, .cwd = cache_dir};
        auto run = process::run(std::move(pull));
        // Two failures are kept apart: git could not be run at all, reported with the system
        // error, or it ran and exited with a failure, reported with its error output.
        if (!run)
            return std::unexpected(git_error(fmt::format("Failed to run git pull: {}", os_error_text(run.error()))));
        if (!run->status.success())
            return std::unexpected(git_error(
                fmt::format("Git pull failed for '{}': {}", name, vo::foundation::utf8::from_lossy(run->err))));
        return {};
    }

    log::info(kGitRegistryTarget, "Cloning registry index '{}' from {}...", name, url);
    // Only the parent is created here; git makes the cache folder itself. A bare relative name has
    // an empty parent, for which there is nothing to create.
    if (const fs::path parent = cache_dir.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(io_error("create registry cache parent", parent, ec));
    }
    // "--" ends the options: a URL from a project file such as
    // "--upload-pack=..." must stay a repository location.
    process::Command clone{.program = "git", .args = {"clone", "--depth=1", "-q", "--", url, cache_dir.string()}};
    auto run = process::run(std::move(clone));
    if (!run) return std::unexpected(git_error(fmt::format("Failed to run git clone: {}", os_error_text(run.error()))));
    if (!run->status.success())
        return std::unexpected(
            git_error(fmt::format("Git clone failed: {}", vo::foundation::utf8::from_lossy(run->err))));
    return {};
}

}  // namespace

GitRegistry::GitRegistry(std::string name, std::string url, std::filesystem::path cache_dir,
                         std::optional<Platform> host)
    : name_(std::move(name)), url_(std::move(url)), cache_dir_(std::move(cache_dir)), host_(host) {}

bool GitRegistry::is_cached() const {
    std::error_code ec;
    return fs::exists(cache_dir_ / "config.json", ec) && !ec;
}

RegistryResult<void> GitRegistry::update_cache() const {
    // Held until the pool job has finished. Callers that queue here each run their own update in
    // turn, unlike in ensure_cached.
    std::lock_guard lock(update_lock_for(cache_dir_));
    return update_on_blocking_pool();
}

RegistryResult<void> GitRegistry::ensure_cached() const {
    // Checked without the lock, so lookups on a ready cache do not wait behind a running refresh.
    if (is_cached()) return {};
    std::lock_guard lock(update_lock_for(cache_dir_));
    if (is_cached()) return {};  // another caller's clone finished while this one waited
    return update_on_blocking_pool();
}

RegistryResult<void> GitRegistry::update_on_blocking_pool() const {
    // The job captures copies, so it holds no reference to this registry object.
    auto job = vo::foundation::Runtime::global().spawn_blocking(
        [name = name_, url = url_, dir = cache_dir_] { return run_update(name, url, dir); });
    // An exception from the job is rethrown by get(); turning it into a GitError keeps failures in
    // the returned result.
    try {
        return job.get();
    } catch (const std::exception& e) {
        return std::unexpected(git_error(fmt::format("Task join error: {}", e.what())));
    } catch (...) {
        return std::unexpected(git_error("Task join error: the update job failed"));
    }
}

RegistryResult<std::vector<RegistryEntry>> GitRegistry::get_versions(std::string_view name) const {
    if (auto ready = ensure_cached(); !ready) return std::unexpected(std::move(ready.error()));

    // File names in the index are lower case, so "Acme/Tools" is looked up as acme/tools.json.
    // Error messages keep the caller's spelling.
    const std::string lowered = lower_unicode(name);
    const auto slash = lowered.find('/');
    // A name without a slash is malformed, which is reported as a parse error and not as a missing
    // package.
    if (slash == std::string::npos)
        return std::unexpected(
            git_parse_error(fmt::format("Package name '{}' is not a scoped path (expected 'creator/slug')", name)));

    // "<creator>/<rest>.json" below the cache, segment by segment: a ".."
    // segment cannot name a package of this index, and an empty one is skipped
    // as the file system would, so no name reaches a file outside the cache.
    const std::string relative = lowered + ".json";
    fs::path file = cache_dir_;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const auto sep = rest.find('/');
        const std::string_view segment = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
        if (segment == "..") return std::unexpected(RegistryError{RegistryError::PackageNotFound{std::string(name)}});
        // A segment holds no slash, so `/=` extends the path; an operand starting with a slash
        // would replace it.
        if (!segment.empty()) file /= std::string(segment);
    }

    std::error_code ec;
    // A failed check counts as a missing package too.
    if (!fs::exists(file, ec) || ec)
        return std::unexpected(RegistryError{RegistryError::PackageNotFound{std::string(name)}});

    std::vector<RegistryEntry> entries;
    auto read = for_each_line(file, [&](RegistryEntry entry) { entries.push_back(std::move(entry)); });
    if (!read) return std::unexpected(std::move(read.error()));
    return entries;
}

RegistryResult<RegistryEntry> GitRegistry::get_version(std::string_view name, std::string_view version) const {
    auto all = get_versions(name);
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<RegistryEntry> builds;
    // Versions are compared as exact text, so "1.0" does not find "1.0.0". Moving entries out is
    // fine because `all` is not used again.
    for (auto& entry : *all)
        if (entry.vers == version) builds.push_back(std::move(entry));
    // Separates an unknown version from a known one without a suitable build, which is left to
    // select_build_for.
    if (builds.empty())
        return std::unexpected(RegistryError{RegistryError::VersionNotFound{std::string(name), std::string(version)}});
    auto chosen = select_build_for(host_, builds, name, version);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // Copies the entry out, because `builds` ends with this call.
    return **chosen;
}

RegistryResult<SearchResults> GitRegistry::search(std::string_view query) const {
    if (auto ready = ensure_cached(); !ready) return std::unexpected(std::move(ready.error()));

    // Lowered once here; names and descriptions are lowered per entry, so matching ignores case.
    // An empty query matches each entry.
    const std::string needle = lower_unicode(query);
    SearchResults results;
    std::error_code ec;
    if (!fs::exists(cache_dir_, ec)) return results;

    auto walk_error = [](const std::error_code& e) {
        return git_error(fmt::format("Failed to walk registry cache: {}", os_error_text(e)));
    };
    fs::recursive_directory_iterator it(cache_dir_, ec);
    if (ec) return std::unexpected(walk_error(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(walk_error(ec));
        const fs::path& path = it->path();
        // Tested by name before the file is opened, so files without the .json extension, such as
        // git's own objects, are never parsed.
        if (path.extension() != ".json" || path.filename() == "config.json") continue;
        // A separate code keeps this check apart from the walk's own error. If the type cannot be
        // read, the path goes on to the reader, which reports the failure.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;

        // One slot per index file. Given "1.10.0" and "1.9.0" the entry kept is "1.9.0", because
        // "9" sorts after "1" as text.
        std::optional<RegistryEntry> kept;
        auto read = for_each_line(path, [&](RegistryEntry entry) {
            // The description is searched only when the name does not match.
            bool matches = needle.empty() || lower_unicode(entry.name).find(needle) != std::string::npos;
            if (!matches && entry.description)
                matches = lower_unicode(*entry.description).find(needle) != std::string::npos;
            // One build per package: the first match, unless a later one has a
            // greater version text (plain byte order).
            if (matches && (!kept || entry.vers > kept->vers)) kept = std::move(entry);
        });
        if (!read) return std::unexpected(std::move(read.error()));
        if (kept) results.packages.push_back(std::move(*kept));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check; without this one a partial walk would pass as complete.
    if (ec) return std::unexpected(walk_error(ec));
    results.total = results.packages.size();
    return results;
}

RegistryResult<void> GitRegistry::refresh() const { return update_cache(); }

}  // namespace quarn::core
