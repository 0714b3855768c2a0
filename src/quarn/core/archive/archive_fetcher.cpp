#include "quarn/core/archive/archive_fetcher.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/io/write_all.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/curl.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/core/archive/extract_files.hpp"
#include "quarn/core/archive/sha256.hpp"
#include "quarn/core/registry/transfer_slots.hpp"
#include "quarn/core/store/store_names.hpp"
#include "quarn/core/store/tree_hash.hpp"
#include "quarn/package/path_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

namespace quarn::core {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;

namespace {

namespace curl = vo::foundation::curl;

constexpr std::string_view kArchiveFetcherTarget = "quarn_core::archive_fetcher";
constexpr std::string_view kUserAgent = "quarn/0.31.1";
constexpr std::chrono::seconds kTimeout{300};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string fetch_name(std::string_view name, std::string_view version) {
    std::string out(name);
    for (auto& c : out)
        if (c == '/') c = '-';
    out += '-';
    out += version;
    return out;
}

// Existence that follows links; a dangling link counts as absent.
std::expected<bool, std::error_code> probe_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return std::unexpected(ec);
    return fs::exists(st);
}

std::atomic<std::uint64_t> g_unpack_seq{0};

FetchError cancelled() { return FetchError{FetchError::Kind::HttpError, "the download was cancelled"}; }

// libcurl asks this between reads (and at least once a second while idle).
int abort_when_stopped(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(token)->stop_requested() || curl::transfers_cancelled() ? 1 : 0;
}

// Streams the body to the ".part" file, which is created only once the
// status is known to be a success, so a failed reply leaves no file.
class Download : public curl::Receiver {
public:
    fs::path part;
    int fd = -1;
    std::uint64_t bytes = 0;
    std::optional<std::error_code> write_error;

    bool open_part() {
        // A fresh name of our own, private until renamed: concurrent fetches of
        // one version never write into each other's download.
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) write_error = last_error();
        return fd >= 0;
    }

    ~Download() override {
        if (fd >= 0) ::close(fd);
    }

protected:
    bool on_body(std::string_view piece) override {
        if (status() < 200 || status() > 299) return true;  // discarded; the status decides
        if (fd < 0 && !open_part()) return false;
        if (!vo::foundation::write_all(fd, piece)) {
            write_error = last_error();
            return false;
        }
        bytes += piece.size();
        return true;
    }
};

}  // namespace

fs::path fetcher_install_dir(const fs::path& install_dir, std::string_view name, std::string_view version) {
    return install_dir / fetch_name(name, version);
}

std::expected<std::string, FetchError> compute_file_sha256_sync(int fd) {
    Sha256 digest;
    char buf[64 * 1024];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(FetchError::io_error(last_error()));
        if (n == 0) break;
        digest.update(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return digest.finish_hex();
}

namespace {

std::expected<std::string, FetchError> as_checksum(std::expected<std::string, package::IoOp> hash) {
    if (!hash) {
        FetchError e;
        e.kind = FetchError::Kind::IoError;
        e.io = hash.error().source;
        e.text = hash.error().message();
        return std::unexpected(std::move(e));
    }
    return std::move(*hash);
}

}  // namespace

std::expected<std::string, FetchError> compute_directory_checksum_sync(const fs::path& dir) {
    return as_checksum(tree_hash::hash_tree(dir));
}

std::expected<ArchiveFetcher, FetchError> ArchiveFetcher::create(fs::path cache_dir, fs::path install_dir) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return std::unexpected(FetchError::io_error(FetchError::Kind::CacheDirectoryError, ec));
    fs::create_directories(install_dir, ec);
    if (ec) return std::unexpected(FetchError::io_error(FetchError::Kind::CacheDirectoryError, ec));
    return ArchiveFetcher(std::move(cache_dir), std::move(install_dir));
}

std::expected<fs::path, FetchError> ArchiveFetcher::download_archive(std::string_view url, const std::string& name,
                                                                     const std::stop_token& stop) const {
    const fs::path archive = cache_dir_ / name;
    auto present = probe_exists(archive);
    if (!present) return std::unexpected(FetchError::io_error(FetchError::Kind::CacheProbeError, present.error()));
    if (*present) {
        log::debug(kArchiveFetcherTarget, "Archive already cached at {}", config::debug_path(archive));
        return archive;
    }

    // One of the process's few transfer places: hundreds of packages must not
    // open hundreds of connections at once.
    auto slot = http::TransferSlot::acquire(stop);
    if (!slot) return std::unexpected(cancelled());
    Download dl;
    CURLcode rc = CURLE_OK;
    long status = 0;
    curl::ErrorBuffer errors;
    auto drop_part = [&] {
        std::error_code ignored;
        if (dl.fd >= 0) ::close(std::exchange(dl.fd, -1));
        fs::remove(dl.part, ignored);
    };
    for (int attempt = 1;; ++attempt) {
        dl.part = cache_dir_ / fmt::format("{}.{}-{}.part", name, ::getpid(), g_unpack_seq.fetch_add(1));
        dl.bytes = 0;
        auto handle = curl::make_easy();
        if (!handle) return std::unexpected(FetchError{FetchError::Kind::HttpError, "could not create an HTTP handle"});
        curl::set_common(handle.get(), std::string(url),
                         {.total_timeout = kTimeout, .max_redirects = 10, .user_agent = std::string(kUserAgent)},
                         errors);
        curl::attach(handle.get(), dl);
        if (stop.stop_possible()) {
            curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, &abort_when_stopped);
            curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &stop);
        }
        rc = curl_easy_perform(handle.get());
        status = curl::response_code(handle.get());
        if (dl.write_error || attempt == http::kTransferAttempts || !http::worth_repeating(rc)) break;
        // A refused or reset connection: the server is busy; start over.
        log::debug(kArchiveFetcherTarget, "Download from {} failed ({}); trying again", url, errors.message(rc));
        drop_part();
        if (!slot->wait_backoff(attempt, stop)) return std::unexpected(cancelled());
    }
    if (dl.write_error) {
        drop_part();
        return std::unexpected(FetchError::io_error(FetchError::Kind::WriteError, *dl.write_error));
    }
    if (rc != CURLE_OK) {
        drop_part();
        if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(cancelled());
        return std::unexpected(FetchError{FetchError::Kind::HttpError, errors.message(rc)});
    }
    if (status < 200 || status > 299) {
        FetchError e{FetchError::Kind::DownloadFailed, fmt::format("Failed to download from {}", url)};
        e.status = static_cast<std::uint16_t>(status);
        return std::unexpected(std::move(e));
    }
    if (dl.fd < 0 && !dl.open_part())
        return std::unexpected(FetchError::io_error(FetchError::Kind::WriteError, *dl.write_error));
    if (::fsync(dl.fd) != 0) {
        const auto ec = last_error();
        drop_part();
        return std::unexpected(FetchError::io_error(FetchError::Kind::WriteError, ec));
    }
    const int fd = std::exchange(dl.fd, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        const auto ec = last_error();
        drop_part();
        return std::unexpected(FetchError::io_error(FetchError::Kind::WriteError, ec));
    }

    if (::rename(dl.part.c_str(), archive.c_str()) == 0) {
        log::info(kArchiveFetcherTarget, "Downloaded {} bytes to {}", dl.bytes, config::debug_path(archive));
        return archive;
    }
    const auto rename_error = last_error();
    std::error_code ignored;
    if (auto now = probe_exists(archive); now && *now) {
        log::debug(kArchiveFetcherTarget, "Archive appeared concurrently at {}", config::debug_path(archive));
        fs::remove(dl.part, ignored);
        return archive;
    }
    fs::remove(dl.part, ignored);
    return std::unexpected(FetchError::io_error(FetchError::Kind::WriteError, rename_error));
}

std::expected<FetchResult, FetchError> ArchiveFetcher::fetch(const PackageSource& source, std::string_view name,
                                                             std::stop_token stop) const {
    return fetch_direct_url(source.url, source.checksum, source.version, name, std::move(stop));
}

std::expected<FetchResult, FetchError> ArchiveFetcher::fetch_direct_url(std::string_view url,
                                                                        const std::optional<std::string>& checksum,
                                                                        std::string_view version, std::string_view name,
                                                                        std::stop_token stop) const {
    const std::string fname = fetch_name(name, version);
    // The name becomes a folder that a failed fetch removes: it must stay
    // one component inside the install folder.
    if (!is_safe_path_component(fname) || !is_safe_path_component(version))
        return std::unexpected(FetchError{FetchError::Kind::InvalidSource,
                                          fmt::format("'{}@{}' does not name one safe folder", name, version)});
    const fs::path dir = install_dir_ / fname;

    auto present = probe_exists(dir);
    if (!present) return std::unexpected(FetchError::io_error(FetchError::Kind::CacheProbeError, present.error()));
    if (*present) {
        log::info(kArchiveFetcherTarget, "Package {} already cached at {}", fname, config::debug_path(dir));
        auto hash = compute_directory_checksum_sync(dir);
        if (!hash) return std::unexpected(hash.error());
        return FetchResult{dir, std::move(*hash), true};
    }

    log::info(kArchiveFetcherTarget, "Downloading package from {}", url);
    auto archive = download_archive(url, fname, stop);
    if (!archive) return std::unexpected(archive.error());
    // A whole archive stays in the cache for the next fetch; nothing is unpacked.
    if (stop.stop_requested()) return std::unexpected(cancelled());
    std::error_code ec;

    // A concurrent fetch of this version may finish first and delete the
    // archive they share: its complete directory is then the answer.
    auto finished_by_peer = [&]() -> std::optional<FetchResult> {
        auto now = probe_exists(dir);
        if (!now || !*now) return std::nullopt;
        auto hash = compute_directory_checksum_sync(dir);
        if (!hash) return std::nullopt;
        return FetchResult{dir, std::move(*hash), false};
    };

    // Opened once, and checked and unpacked from that descriptor: the bytes
    // checked are the bytes unpacked, whatever is put at the name meanwhile.
    // The download is ours: a link at its name is not followed, and a pipe
    // or a device there is refused at once. No size bound: the archive is
    // hashed in pieces and mapped or streamed, never held whole, and what it
    // unpacks is held to the extraction's own limits.
    auto file = vo::foundation::open_regular_file(*archive, SIZE_MAX, vo::foundation::Links::Refuse);
    if (!file) {
        if (auto peer = finished_by_peer()) return *peer;
        // What cannot be read goes (a link itself, never what it leads to),
        // so that the next fetch downloads again rather than fail the same way.
        if (file.error() != std::errc::no_such_file_or_directory) fs::remove(*archive, ec);
        return std::unexpected(FetchError::io_error(file.error()));
    }
    if (checksum) {
        auto actual = compute_file_sha256_sync(file->fd.get());
        if (!actual) {
            if (auto peer = finished_by_peer()) return *peer;
            return std::unexpected(actual.error());
        }
        if (*actual != *checksum) {
            if (fs::remove(*archive, ec); ec)
                log::warn(kArchiveFetcherTarget, "Failed to remove corrupt archive {}: {}",
                          config::debug_path(*archive), ec.message());
            FetchError e{FetchError::Kind::ChecksumMismatch, {}};
            e.expected = *checksum;
            e.actual = std::move(*actual);
            return std::unexpected(std::move(e));
        }
        log::debug(kArchiveFetcherTarget, "Archive checksum verified for {}", fname);
    } else {
        log::warn(kArchiveFetcherTarget, "No registry checksum for {}; installing archive unverified", fname);
    }

    log::info(kArchiveFetcherTarget, "Extracting package to {}", config::debug_path(dir));
    // A folder of its own that no one could have prepared (a link planted at
    // a name known in advance would take the package's files elsewhere),
    // held by its descriptor until it is renamed into place: one swapped for
    // a link meanwhile is neither written through nor renamed into place.
    auto made = archive::make_staging_dir(install_dir_, fmt::format(".{}.partial-", fname));
    if (!made) return std::unexpected(FetchError::io_error(made.error()));
    const archive::StagingDir& staging = *made;
    std::expected<void, FetchError> extracted;
    try {
        extracted = archive::extract_archive_at(file->fd.get(), staging.fd.get(), staging.path, limits_);
    } catch (const std::exception& e) {
        extracted = std::unexpected(FetchError::extraction(fmt::format("Task join error: {}", e.what())));
    }
    // The tree is hashed before it is renamed into place: one that cannot be
    // read back must never sit where later fetches take it as complete.
    std::expected<std::string, FetchError> hash = std::unexpected(FetchError{});
    if (extracted) hash = as_checksum(tree_hash::hash_tree_at(staging.fd.get(), staging.path));
    if (!extracted || !hash) {
        archive::discard_staging(staging);
        if (auto peer = finished_by_peer()) return *peer;
        // A refused or broken archive leaves nothing behind: neither a half
        // tree that a later fetch would take for the package, nor the archive
        // that would fail the same way at every retry.
        fs::remove(*archive, ec);
        return std::unexpected(extracted ? hash.error() : extracted.error());
    }
    if (auto renamed = archive::rename_staging(staging, fname); !renamed) {
        archive::discard_staging(staging);
        // Another fetch of the same version completed first: its tree is the answer.
        const auto rename_error = renamed.error().io;
        if (renamed.error().kind != FetchError::Kind::IoError ||
            (rename_error != std::errc::directory_not_empty && rename_error != std::errc::file_exists))
            return std::unexpected(renamed.error());
        hash = compute_directory_checksum_sync(dir);
        if (!hash) return std::unexpected(hash.error());
    }

    if (fs::remove(*archive, ec); ec)
        log::warn(kArchiveFetcherTarget, "Failed to clean up archive file: {}", ec.message());
    return FetchResult{dir, std::move(*hash), false};
}

namespace {

enum class Count { Decimal, Hexadecimal };

// The pid in "<pid>-<n>", how every name of the fetcher's work in progress
// ends (n in the digits `count` says); none for anything else.
std::optional<pid_t> worker_pid(std::string_view tail, Count count) {
    const auto dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return std::nullopt;
    pid_t pid = 0;
    if (std::from_chars(tail.data(), tail.data() + dash, pid).ptr != tail.data() + dash || pid <= 0)
        return std::nullopt;
    for (char c : tail.substr(dash + 1)) {
        const auto u = static_cast<unsigned char>(c);
        if (!(count == Count::Hexadecimal ? std::isxdigit(u) : std::isdigit(u))) return std::nullopt;
    }
    return pid;
}

// The pid in an unpack folder's name ending ".partial-<pid>-<n>" or
// ".unpack-<pid>-<n>" (n in decimal or hexadecimal digits); none for any
// other name.
std::optional<pid_t> unpack_folder_pid(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    std::size_t at = std::string_view::npos;
    for (std::string_view marker : {".partial-", ".unpack-"}) {
        const auto found = name.rfind(marker);
        if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) at = found + marker.size();
    }
    if (at == std::string_view::npos) return std::nullopt;
    return worker_pid(name.substr(at), Count::Hexadecimal);
}

// The program a process runs, as the file name of its executable; "" when
// it cannot be told (no such process, or one of another user).
std::string program_of(const std::string& proc_exe) {
    std::error_code ec;
    std::string target = fs::read_symlink(proc_exe, ec).filename().string();
    if (ec) return {};
    // A program replaced on disk (an update) while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return target;
}

// Another running process of this program, which may be filling a folder it
// made. This process's own pid is no such process: the sweep runs before it
// fetches anything, so a folder with its pid is an earlier image's (a
// restart keeps the pid).
bool runs_this_program(pid_t pid) {
    if (pid == ::getpid()) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const std::string theirs = program_of(fmt::format("/proc/{}/exe", pid));
    return !theirs.empty() && theirs == program_of("/proc/self/exe");
}

}  // namespace

std::size_t remove_stale_fetch_work(const fs::path& install_dir) {
    const vo::foundation::UniqueFd dir(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    auto names = vo::foundation::list_names(dir.get());
    if (!names) return 0;
    std::size_t removed = 0;
    for (const auto& name : *names) {
        const auto pid = unpack_folder_pid(name);
        if (!pid || runs_this_program(*pid)) continue;
        // Folders only: the fetcher makes nothing else under these names.
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (auto ec = vo::foundation::remove_tree_at(dir.get(), name)) {
            log::warn(kArchiveFetcherTarget, "Could not delete interrupted fetch at {}: {}",
                      config::debug_path(install_dir / name), ec.message());
            continue;
        }
        ++removed;
    }
    if (removed > 0) log::info(kArchiveFetcherTarget, "Removed {} leftover(s) of interrupted fetches", removed);
    return removed;
}

namespace {

// The writer's pid in a download's name "<fetch name>.<pid>-<seq>.part";
// none for any other name.
std::optional<pid_t> download_pid(std::string_view name) {
    constexpr std::string_view kSuffix = ".part";
    if (!name.ends_with(kSuffix)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    const auto dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return worker_pid(stem.substr(dot + 1), Count::Decimal);
}

}  // namespace

std::size_t remove_stale_downloads(const fs::path& cache_dir) {
    const vo::foundation::UniqueFd dir(::open(cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    auto names = vo::foundation::list_names(dir.get());
    if (!names) return 0;
    std::size_t removed = 0;
    for (const auto& name : *names) {
        const auto pid = download_pid(name);
        if (!pid || runs_this_program(*pid)) continue;
        // Files only: the fetcher writes nothing else under these names.
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            const auto ec = last_error();
            log::warn(kArchiveFetcherTarget, "Could not delete interrupted download at {}: {}",
                      config::debug_path(cache_dir / name), ec.message());
            continue;
        }
        ++removed;
    }
    if (removed > 0) log::info(kArchiveFetcherTarget, "Removed {} leftover(s) of interrupted downloads", removed);
    return removed;
}

}  // namespace quarn::core
