#pragma once
// The archive fetcher: a package source (URL, version, optional SHA-256)
// becomes an extracted package directory on local disk.
//
//   auto fetcher = ArchiveFetcher::create(cache_dir, install_dir);
//   auto got = fetcher->fetch_direct_url(url, checksum, "1.2.0", "alice/tool");
//   // got->path is <install_dir>/alice-tool-1.2.0, got->checksum its tree hash
//
// Downloads go to a private "<fetch name>.<pid>-<seq>.part" (mode 0600),
// are synced and renamed to "<fetch name>". The archive is then opened once,
// and checked and unpacked from that descriptor; one whose SHA-256 differs
// is deleted; extraction happens in a temporary sibling
// that is renamed into place only when complete, so a directory under the
// install folder always holds a whole package. A stop request aborts a
// download in flight and leaves nothing of it behind. Blocking: run it off
// the async workers.

#include "quarn/core/archive/archive_extract.hpp"
#include "quarn/core/archive/fetch_error.hpp"
#include "quarn/core/registry/package_source.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quarn::core {

struct FetchResult {
    std::filesystem::path path;  // the extracted directory
    std::string checksum;        // its tree hash (not the archive's SHA-256)
    bool cached = false;         // true when the directory was already there
};

class ArchiveFetcher {
public:
    // Creates both folders (with their parents).
    [[nodiscard]] static std::expected<ArchiveFetcher, FetchError> create(std::filesystem::path cache_dir,
                                                                          std::filesystem::path install_dir);

    // The source's URL, checksum and version, under the package `name`.
    [[nodiscard]] std::expected<FetchResult, FetchError> fetch(const PackageSource& source, std::string_view name,
                                                               std::stop_token stop = {}) const;

    // `name` may hold "/" ("alice/tool"); the version must be one safe path
    // component. `checksum`, when given, is 64 lowercase hex digits.
    [[nodiscard]] std::expected<FetchResult, FetchError> fetch_direct_url(std::string_view url,
                                                                          const std::optional<std::string>& checksum,
                                                                          std::string_view version,
                                                                          std::string_view name,
                                                                          std::stop_token stop = {}) const;

    [[nodiscard]] const std::filesystem::path& cache_dir() const { return cache_dir_; }
    [[nodiscard]] const std::filesystem::path& install_dir() const { return install_dir_; }

    void set_limits(const archive::ExtractLimits& limits) { limits_ = limits; }

private:
    ArchiveFetcher(std::filesystem::path cache_dir, std::filesystem::path install_dir)
        : cache_dir_(std::move(cache_dir)), install_dir_(std::move(install_dir)) {}

    std::expected<std::filesystem::path, FetchError> download_archive(std::string_view url,
                                                                      const std::string& fetch_name,
                                                                      const std::stop_token& stop) const;

    std::filesystem::path cache_dir_;
    std::filesystem::path install_dir_;
    archive::ExtractLimits limits_;
};

// <install_dir>/<name with "/" as "-">-<version>
[[nodiscard]] std::filesystem::path fetcher_install_dir(const std::filesystem::path& install_dir, std::string_view name,
                                                        std::string_view version);

// Deletes the unpack folders that fetches cut short (a kill, a crash) left
// directly in `install_dir`: ".<name>.partial-<pid>-<n>" and the tar's
// "..<name>.partial-<pid>-<n>.unpack-<pid>-<n>", unless a running process of
// this program may still be filling them. Anything else stays, and no link
// is followed. Call it before this process starts a fetch. Returns how many
// were removed.
std::size_t remove_stale_fetch_work(const std::filesystem::path& install_dir);

// Deletes the downloads that fetches cut short left directly in
// `cache_dir`: files "<fetch name>.<pid>-<seq>.part" whose writer is no
// running process of this program. A name without its writer's pid, a link
// or a folder stays. Call it before this process downloads anything.
// Returns how many were removed.
std::size_t remove_stale_downloads(const std::filesystem::path& cache_dir);

// SHA-256 of an open file as 64 lowercase hex digits, read by position from
// its first byte (the descriptor's offset is neither used nor moved).
[[nodiscard]] std::expected<std::string, FetchError> compute_file_sha256_sync(int fd);

// The tree hash of a directory; a failure reads "IO error: failed to … <path>".
[[nodiscard]] std::expected<std::string, FetchError> compute_directory_checksum_sync(const std::filesystem::path& dir);

}  // namespace quarn::core
