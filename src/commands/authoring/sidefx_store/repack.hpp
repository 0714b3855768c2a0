#pragma once
// A packed package archive reshaped for SideFX's package store: the Houdini
// package file "<slug>.json" at the root and every other entry under
// "<slug>/". Works on bytes in memory only.

#include "model/app_error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vo::commands::authoring::sidefx_store {

struct ArchiveMetadata {
    nlohmann::json package;  // the root "<slug>.json", any JSON value
    std::string readme;      // "README.md" at the root, else under the slug's folder, else empty
};

[[nodiscard]] std::expected<ArchiveMetadata, model::AppError> read_archive_metadata(std::string_view archive,
                                                                                    std::string_view slug);

// The archive rebuilt with `package_json` as its root "<slug>.json", the
// "<slug>/" folder, then each source entry moved under that folder unless it
// is there already. The first entry to claim a name wins; the source's own
// root "<slug>.json" is dropped. Entries whose names would reach outside the
// folder, and entries whose data fail their CRC, fail the whole repack.
// Every entry is dated `stamp`: equal inputs give equal bytes, which is what
// lets the store recognise a partly uploaded archive when the upload resumes.
[[nodiscard]] std::expected<std::string, model::AppError> repack_for_hpackage(
    std::string_view archive, std::string_view slug, std::string_view package_json,
    std::chrono::system_clock::time_point stamp = std::chrono::system_clock::now());

// 32 lower-case hex digits.
[[nodiscard]] std::string md5_hex(std::string_view bytes);

}  // namespace vo::commands::authoring::sidefx_store
