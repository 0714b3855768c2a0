#pragma once
// Unpacking a package archive (zip, or tar compressed with gzip) into a
// directory: one layout rule for both formats, entry paths that may never
// leave the destination, links never created, and final permission bits
// that restore the execute bits archives often lose.
//
//   if (auto r = extract_archive_at(archive_fd, dest_fd, dest); !r) return r.error().message();
//
// Blocking; run it off the async workers.

#include "quarn/core/archive/fetch_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core::archive {

// What the layout rule decided for one archive, from all its entry names.
struct ExtractPlan {
    std::optional<std::string> strip_prefix;  // removed, by whole components, from the front of entry paths
    std::optional<std::string> skip_name;     // the entry with exactly this name is not extracted

    friend bool operator==(const ExtractPlan&, const ExtractPlan&) = default;
};

// Bounds that keep a hostile archive (a "zip bomb") from filling the disk.
// Whatever they say, an archive that declares more unpacked bytes than the
// target file system has free is refused before anything is written.
struct ExtractLimits {
    std::uint64_t max_entries = 1'000'000;
    std::uint64_t max_total_bytes = 32ull << 30;  // unpacked bytes over all entries
    std::uint64_t max_name_bytes = 128ull << 20;  // bytes of all entry names together, held while unpacking
};

// Opens the archive once (a regular file only, never waiting on a pipe or a
// device at its name, of any size), makes `dest` where
// missing (a refused archive makes nothing), opens it, and goes on as
// extract_archive_at.
[[nodiscard]] std::expected<void, FetchError> extract_archive_sync(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& dest,
                                                                   const ExtractLimits& limits = {});

// From an archive the caller holds open as `archive_fd` into a destination
// folder it holds open as `dest_fd`; neither is reopened by name. The archive
// is read by position from its first byte (its offset is neither used nor
// moved), so the bytes a caller checked through the same descriptor are the
// bytes unpacked. The first bytes say the format: 50 4B 03 04 is zip, 1F 8B
// is tar.gz, anything else is refused whatever the file is called. `dest`
// names the destination in messages, and a tar.gz is unpacked into a staging
// sibling of it and moved in, so the archive is decompressed once.
[[nodiscard]] std::expected<void, FetchError> extract_archive_at(int archive_fd, int dest_fd,
                                                                 const std::filesystem::path& dest,
                                                                 const ExtractLimits& limits = {});
// The same for an archive whose format is known.
[[nodiscard]] std::expected<void, FetchError> extract_zip_at(int archive_fd, int dest_fd,
                                                             const std::filesystem::path& dest,
                                                             const ExtractLimits& limits = {});
[[nodiscard]] std::expected<void, FetchError> extract_tar_gz_at(int archive_fd, int dest_fd,
                                                                const std::filesystem::path& dest,
                                                                const ExtractLimits& limits = {});

// Package layout "<X>.json" + "<X>/…" lands <X>'s contents in the destination
// without the JSON file; otherwise one common top folder is stripped; else
// nothing changes.
[[nodiscard]] ExtractPlan resolve_archive_layout(const std::vector<std::string>& names);

// A zip entry's name as a relative path that cannot leave the destination:
// "/" and "\" both separate, "." is dropped, ".." removes the last kept
// component, and a root, a drive ("C:", a whole component) or a share
// ("//server/share") is dropped while nothing is kept. None when the name
// holds a NUL, climbs above its start, or names a drive after a kept
// component ("q/C:/b"). A colon inside a longer component is an ordinary
// character ("x:notes.txt").
[[nodiscard]] std::optional<std::string> enclosed_zip_name(std::string_view name);

// Refuses "..", any "../" or "..\" in the text, and a name that begins with
// "/". A colon or a backslash is an ordinary character.
[[nodiscard]] std::expected<void, FetchError> validate_path_safety_sync(std::string_view relative);

// Sets the permission bits of `mode` (0644 when none) less the process's
// umask, never setuid, setgid or sticky, and with the owner's read and write
// bits always on, giving every read bit its execute bit when the file starts
// like a script or a program.
[[nodiscard]] std::expected<void, FetchError> finalize_mode(const std::filesystem::path& file,
                                                            std::optional<std::uint32_t> mode);

}  // namespace quarn::core::archive
