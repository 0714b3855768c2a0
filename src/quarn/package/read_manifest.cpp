/*
 * Loads quarn.toml from a package folder, with a variant that treats an absent file as no
 * manifest.
 */
#include "quarn/package/read_manifest.hpp"

namespace quarn::package::manifest {

std::expected<PackageManifest, ManifestLoadError> read_manifest(const std::filesystem::path& folder) {
    return PackageManifest::from_path(folder / "quarn.toml");
}

std::expected<std::optional<PackageManifest>, ManifestLoadError> read_manifest_opt(
    const std::filesystem::path& folder) {
    std::error_code ec;
    (void)std::filesystem::status(folder / "quarn.toml", ec);
    // A missing file sets `ec`, as does a failed lookup. A file that is found but does not load
    // remains an error.
    if (ec) return std::optional<PackageManifest>{};
    auto m = read_manifest(folder);
    if (!m) return std::unexpected(std::move(m.error()));
    return std::optional<PackageManifest>{std::move(*m)};
}

}  // namespace quarn::package::manifest
