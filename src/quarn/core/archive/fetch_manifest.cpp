#include "quarn/core/archive/fetch_manifest.hpp"

namespace quarn::core::fetch_manifest {

std::expected<ArchiveFetcher, FetchError> build_fetcher(const config::StorageConfig& storage) {
    std::filesystem::path base = storage.packages_dir.parent_path();
    if (base.empty()) base = ".";
    return ArchiveFetcher::create(base / "cache", base / "fetch");
}

}  // namespace quarn::core::fetch_manifest
