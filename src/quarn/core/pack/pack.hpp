#pragma once
// Packing a package folder into one deterministic zip archive for
// publishing, with its checksum and, when a key is given, its signature.
//
//   auto packed = pack({.source = dir, .name = "acme/tools", .version = "1.2.0",
//                       .output_dir = out, .platform = Platform::MacosX86_64,
//                       .stage = manifest.stage, .key = key});
//   packed->archive_path   // out/acme-tools-1.2.0-macos-x86_64.zip
//
// Blocking file I/O on the calling thread: run it on the blocking pool.

#include "quarn/core/pack/ignore_rules.hpp"
#include "quarn/core/pack/pack_error.hpp"
#include "quarn/core/pack/signing.hpp"
#include "quarn/core/pack/stage_filter.hpp"
#include "quarn/package/platform.hpp"
#include "quarn/package/stage.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::core {

struct PackExtras {
    // Written after every collected file, at the archive's top under these
    // names; each must be one path component.
    std::vector<std::pair<std::string, std::string>> injected_files;
    // A folder at the archive's top for the collected files (not the
    // injected); one path component.
    std::optional<std::string> root_dir;
};

struct PackedArchive {
    std::filesystem::path archive_path;
    std::string sha256;
    std::optional<std::string> signature;
    std::optional<std::string> key_id;
    std::optional<std::string> platform_name;
};

struct StageEntry {
    std::filesystem::path source;
    std::string archive_path;
    friend bool operator==(const StageEntry&, const StageEntry&) = default;
};

struct PackRequest {
    std::filesystem::path source;
    std::string name;  // "creator/slug"
    std::string version;
    std::filesystem::path output_dir;
    std::optional<package::Platform> platform;
    package::StageConfig stage;
    PackExtras extras;
    const SigningKey* key = nullptr;
};

// ".git/", ".quarn/", then ".gitignore" and ".quarnignore" of the folder.
[[nodiscard]] std::expected<IgnoreRules, PackError> build_ignore_rules(const std::filesystem::path& source);

// The files to pack, in walk order: children in ascending byte order of
// their names, a folder before its contents. Links are followed to files
// inside the folder only; other links are skipped with a warning.
[[nodiscard]] std::expected<std::vector<StageEntry>, PackError> collect_stage_entries(
    const std::filesystem::path& source, const IgnoreRules& ignore, const StageFilter* filter);

// "{name}-{version}[-{platform}].zip", every '/' of the name turned into '-'.
[[nodiscard]] std::expected<std::string, PackError> archive_file_name(std::string_view name, std::string_view version,
                                                                      std::optional<package::Platform> platform);

[[nodiscard]] std::expected<std::filesystem::path, PackError> create_archive(
    const std::filesystem::path& source, std::string_view name, std::string_view version,
    const std::filesystem::path& output_dir, const IgnoreRules& ignore, std::optional<package::Platform> platform,
    const StageFilter& filter, const PackExtras& extras);

// An archive already written stays on disk when a later step fails. The
// stage's `output_dir` plays no part; a stage `to` outside the output is
// refused where the placement is used.
[[nodiscard]] std::expected<PackedArchive, PackError> pack(const PackRequest& request);

}  // namespace quarn::core
