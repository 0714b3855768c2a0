#pragma once
// The archive fetcher that package resolution uses over the store's folders.

#include "quarn/config/config.hpp"
#include "quarn/core/archive/archive_fetcher.hpp"

#include <expected>

namespace quarn::core::fetch_manifest {

// A fetcher over the "cache" and "fetch" folders beside `packages_dir`
// (beside "." when it has no parent); both are created.
[[nodiscard]] std::expected<ArchiveFetcher, FetchError> build_fetcher(const config::StorageConfig& storage);

}  // namespace quarn::core::fetch_manifest
