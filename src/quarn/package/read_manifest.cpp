#include "quarn/package/read_manifest.hpp"

#include "quarn/package/path_util.hpp"

namespace quarn::package::manifest {

using vo::foundation::AppError;
using vo::foundation::ErrorCode;

std::expected<PackageManifest, AppError> read_manifest(const std::filesystem::path& folder) {
    auto loaded = PackageManifest::from_path(folder / "quarn.toml");
    if (loaded) return std::move(*loaded);
    const auto& e = loaded.error();
    switch (e.kind) {
        case ManifestLoadError::Kind::NotFound:
            return std::unexpected(
                AppError(ErrorCode::ValidationError, "No quarn.toml found at " + path_util::display(folder)));
        case ManifestLoadError::Kind::Read:
            return std::unexpected(AppError(ErrorCode::FilesystemError, "Failed to read quarn.toml: " + e.io_message));
        case ManifestLoadError::Kind::Parse:
            return std::unexpected(
                AppError(ErrorCode::PackageError, "Failed to parse quarn.toml: " + e.toml.to_string()));
    }
    return std::unexpected(AppError(ErrorCode::InternalError, e.message()));
}

std::expected<std::optional<PackageManifest>, AppError> read_manifest_opt(const std::filesystem::path& folder) {
    std::error_code ec;
    (void)std::filesystem::status(folder / "quarn.toml", ec);
    if (ec) return std::optional<PackageManifest>{};
    auto m = read_manifest(folder);
    if (!m) return std::unexpected(std::move(m.error()));
    return std::optional<PackageManifest>{std::move(*m)};
}

}  // namespace quarn::package::manifest
