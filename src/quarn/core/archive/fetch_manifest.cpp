/*
 * Resolves a version, then answers from the store or, on a miss, runs lookup, source, fetch and
 * install in that order. Each step returns its own error type, which fail() wraps into
 * FetchManifestError, and the first failure ends the run. The registries are asked before the
 * store only when the highest version is wanted; a given version found in the store needs no
 * registry at all.
 */
#include "quarn/core/archive/fetch_manifest.hpp"

#include "foundation/log/log.hpp"
#include "quarn/core/registry/package_source.hpp"
#include "quarn/core/registry/registry_set.hpp"
#include "quarn/package/semver.hpp"

#include <fmt/format.h>

namespace quarn::core::fetch_manifest {

namespace log = vo::foundation::log;

namespace {
constexpr std::string_view kTarget = "quarn_core::fetch_manifest";

// The variant picks its alternative from the type of `error`, so one helper serves the store,
// registry, fetch and manifest errors and NoVersions.
template <class E>
std::unexpected<FetchManifestError> fail(E error) {
    return std::unexpected(FetchManifestError{std::move(error)});
}
}  // namespace

// For packages_dir "/data/packages" the folders are "/data/cache" and "/data/fetch". A bare
// "packages" has an empty parent, which becomes ".".
std::expected<ArchiveFetcher, FetchError> build_fetcher(const config::StorageConfig& storage) {
    std::filesystem::path base = storage.packages_dir.parent_path();
    if (base.empty()) base = ".";
    return ArchiveFetcher::create(base / "cache", base / "fetch");
}

std::string FetchManifestError::message() const {
    struct Visitor {
        std::string operator()(const StorageError& e) const { return "storage error: " + e.message(); }
        std::string operator()(const RegistryError& e) const { return "registry error: " + e.message(); }
        std::string operator()(const FetchError& e) const { return "fetch error: " + e.message(); }
        std::string operator()(const package::ManifestLoadError& e) const { return e.message(); }
        std::string operator()(const NoVersions& e) const {
            return fmt::format("no versions available for package '{}'", e.name);
        }
    };
    return std::visit(Visitor{}, error);
}

std::optional<std::string> latest_version(std::span<const RegistryEntry> builds) {
    const RegistryEntry* best = nullptr;
    for (const auto& build : builds) {
        // `>=` rather than `>` lets a later build replace an equal one. For 1.9.0, 1.10.0, 1.2.0
        // the second replaces the first and the third loses, giving 1.10.0.
        if (best == nullptr || package::compare_version_texts(build.vers, best->vers) >= 0) best = &build;
    }
    if (best == nullptr) return std::nullopt;
    return best->vers;
}

std::expected<package::PackageManifest, FetchManifestError> fetch_manifest(std::string_view name,
                                                                           const std::optional<std::string>& version,
                                                                           const RegistryLookup& registries,
                                                                           const StorageManager& store) {
    std::string chosen;
    // From here on `chosen` is a concrete version: the word "latest" reaches neither the store's
    // keys nor the registry lookup below.
    if (!version || version->empty() || *version == "latest") {
        auto builds = registries.get_versions(name);
        if (!builds) return fail(std::move(builds.error()));
        auto latest = latest_version(*builds);
        if (!latest) return fail(NoVersions{std::string(name)});
        chosen = std::move(*latest);
    } else {
        chosen = *version;
    }

    // The store keys installs by the bare slug.
    const auto slash = name.rfind('/');
    const std::string_view slug = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (store.package_exists(slug, chosen)) {
        log::debug(kTarget, "fetch_manifest: CAS hit for {}@{}", name, chosen);
        auto manifest = package::PackageManifest::from_path(store.get_package_path(slug, chosen) / "quarn.toml");
        if (!manifest) return fail(std::move(manifest.error()));
        return std::move(*manifest);
    }

    log::debug(kTarget, "fetch_manifest: CAS miss for {}@{}, fetching via registry", name, chosen);
    auto entry = registries.get_version_in(name, chosen, std::nullopt);
    if (!entry) return fail(std::move(entry.error()));
    // The registry's checksum is attached before anything is fetched, and only to a source that
    // was created. The one check after it covers both steps and keeps just the error's text.
    auto source = PackageSource::create(entry->dl, chosen);
    if (source) source = PackageSource::with_registry_checksum(std::move(*source), entry->cksum);
    if (!source) return fail(FetchError{FetchError::Kind::InvalidSource, source.error().message()});
    // Built only on a miss, since building it creates the cache and fetch folders.
    auto fetcher = build_fetcher(store.config());
    if (!fetcher) return fail(std::move(fetcher.error()));
    auto fetched = fetcher->fetch(*source, name);
    if (!fetched) return fail(std::move(fetched.error()));
    auto installed = store.install_inner(fetched->path, InstallMode::Copy);
    if (!installed) return fail(std::move(installed.error()));
    log::info(kTarget, "fetch_manifest: installed {}@{} into CAS", name, chosen);
    // The install result already carries the manifest, so it is moved out instead of being read
    // from the store again.
    return std::move(installed->manifest);
}

}  // namespace quarn::core::fetch_manifest
