#pragma once
// Package resolution's way to the manifest of one published version: from
// the content store when it holds the version, else fetched from the
// registries, verified and installed into the store first.
//
//   auto manifest = fetch_manifest::fetch_manifest("acme/tools", "latest", registries, store);
//   if (!manifest) log(manifest.error().message());   // "registry error: …", "no versions available …"

#include "quarn/config/config.hpp"
#include "quarn/core/archive/archive_fetcher.hpp"
#include "quarn/core/registry/registry.hpp"
#include "quarn/core/store/store.hpp"
#include "quarn/package/manifest.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarn::core {
class RegistryLookup;
}

namespace quarn::core::fetch_manifest {

// A fetcher over the "cache" and "fetch" folders beside `packages_dir`
// (beside "." when it has no parent); both are created.
[[nodiscard]] std::expected<ArchiveFetcher, FetchError> build_fetcher(const config::StorageConfig& storage);

struct NoVersions {
    std::string name;
};

struct FetchManifestError {
    std::variant<StorageError, RegistryError, FetchError, package::ManifestLoadError, NoVersions> error;

    // "storage error: …", "registry error: …", "fetch error: …", the manifest
    // error's own text, or "no versions available for package '…'".
    [[nodiscard]] std::string message() const;
};

// The highest of the builds' versions: semantic-version order where both
// parse, text order otherwise; of equal versions the last listed wins. None
// for an empty list. Yanked builds count.
[[nodiscard]] std::optional<std::string> latest_version(std::span<const RegistryEntry> builds);

// The manifest of `name` at `version` ("latest", empty or none: the highest
// published version), installed into `store` when it was not there yet.
// Asks only `registries`. Blocks on the network and the disk.
[[nodiscard]] std::expected<package::PackageManifest, FetchManifestError> fetch_manifest(
    std::string_view name, const std::optional<std::string>& version, const RegistryLookup& registries,
    const StorageManager& store);

}  // namespace quarn::core::fetch_manifest
