/*
 * Installs, looks up, lists and removes packages as folders on disk. Installing and removing check
 * slug and version as path components before building a folder path from them; get_package_path
 * skips that check. A plain install is staged in the work folder and then swapped into place,
 * while the two dev modes branch off once the manifest is read and its names are checked. Listing
 * walks the packages folder and reads the manifests again, and the executable-bit sweep works from
 * that listing. Failures come back as StorageError values, though an entry that cannot be read as
 * a package is just left out of a listing.
 */
#include "quarn/core/store/store.hpp"

#include "foundation/io/remove_tree.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/core/store/dev_install.hpp"
#include "quarn/core/store/exec_mode.hpp"
#include "quarn/core/store/store_names.hpp"
#include "quarn/package/path_util.hpp"

namespace quarn::core {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;

namespace {

constexpr std::string_view kStorageTarget = "quarn_core::storage";

std::string store_os_error_text(std::error_code ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

bool safe_names(std::string_view name, std::string_view version) {
    return is_safe_path_component(name) && is_safe_path_component(version) &&
           is_safe_path_component(fmt::format("{}@{}", name, version));
}

// "creator/slug" as the registry names a package: every part one safe
// component. No install folder has such a name (the store keeps one folder
// per slug and version), so it is simply not installed.
bool is_package_path(std::string_view name) {
    // A bare slug is not a package path; remove_package goes on to its ordinary check.
    if (name.find('/') == std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
        const auto slash = name.find('/', start);
        // For "a/b" the first pass tests "a" and moves start to 2; the second finds no slash, so
        // the huge count is clamped by substr and "b" is tested. "a/" leaves an empty last part
        // and fails, as does "a//b".
        if (!is_safe_path_component(name.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Joins both parts into `name` and leaves `version` empty, which is why message() prints only
// `name` for this kind.
StorageError not_found(std::string_view name, std::string_view version) {
    StorageError e;
    e.kind = StorageError::Kind::PackageNotFound;
    e.name = fmt::format("{}@{}", name, version);
    return e;
}

StorageError invalid_name(std::string_view name, std::string_view version) {
    StorageError e;
    e.kind = StorageError::Kind::InvalidName;
    e.name = name;
    e.version = version;
    return e;
}

// Yields nothing both for a path that is not a directory and for a manifest that does not load, so
// one bad folder cannot fail a whole listing.
std::optional<InstalledPackage> parse_installed_package(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const fs::path manifest_path = dir / "quarn.toml";
    auto manifest = package::PackageManifest::from_path(manifest_path);
    if (!manifest) {
        // A folder without a manifest is passed over silently; other load failures are logged so
        // the missing package can be explained.
        if (manifest.error().kind != package::ManifestLoadError::Kind::NotFound)
            log::warn(kStorageTarget, "Skipping unparseable package manifest at {}: {}",
                      config::debug_path(manifest_path), manifest.error().message());
        return std::nullopt;
    }
    InstalledPackage pkg;
    pkg.version = manifest->package.version;
    pkg.manifest = std::move(*manifest);
    pkg.path = dir;
    return pkg;
}

}  // namespace

std::string StorageError::message() const {
    switch (kind) {
        case Kind::Io: return io.message();
        case Kind::Manifest: return manifest ? manifest->message() : std::string();
        case Kind::PackageNotFound: return "Package not found: " + name;
        case Kind::PackageInUse:
            return fmt::format(
                "Package {}@{} is in use by another process; close any running Houdini that depends on it and try "
                "again ({})",
                name, version, store_os_error_text(source));
        case Kind::InvalidName:
            // The debug format quotes and escapes both values, so an empty name or a control
            // character stays visible in the message.
            return fmt::format("Refusing package {:?} version {:?}: each must be one safe path component", name,
                               version);
    }
    return {};
}

std::string InstalledPackage::venv_ref() const { return fmt::format("{}@{}", manifest.package.path.str(), version); }

// The constructor is private, so a new manager is only built here, after the storage folders have
// been ensured.
std::expected<StorageManager, StorageError> StorageManager::create(config::StorageConfig config) {
    if (auto ok = config.ensure_directories(); !ok)
        return std::unexpected(StorageError::io_op("create storage directories under", config.home_dir, ok.error()));
    log::info(kStorageTarget, "Ensured storage directories exist");
    return StorageManager(std::move(config));
}

std::expected<std::vector<InstalledPackage>, StorageError> StorageManager::list_installed() const {
    std::vector<InstalledPackage> out;
    std::error_code ec;
    (void)fs::status(config_.packages_dir, ec);
    // status() reports a missing path through `ec`, which makes a store without a packages folder
    // an empty list. Other status failures end the same way.
    if (ec) return out;
    if (auto r = collect_installed_packages(config_.packages_dir, out); !r) return std::unexpected(r.error());
    log::debug(kStorageTarget, "Found {} installed packages", out.size());
    return out;
}

// Appends to `out` while descending through grouping folders. Failing to open a folder at any
// depth is returned up through the recursion, and list_installed then drops what was gathered.
std::expected<void, StorageError> StorageManager::collect_installed_packages(const fs::path& dir,
                                                                             std::vector<InstalledPackage>& out) const {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(StorageError::io_op("read directory", dir, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code type_ec;
        if (!fs::is_directory(path, type_ec)) continue;
        const std::string name = path.filename().native();
        if (!vo::foundation::utf8::is_valid(name)) continue;
        // Tested at every depth, so a "_dev" inside a grouping folder is skipped too.
        if (name == "_dev") continue;
        if (name.find('@') != std::string::npos) {
            if (auto pkg = parse_installed_package(path)) out.push_back(std::move(*pkg));
            continue;
        }
        if (auto r = collect_installed_packages(path, out); !r) return r;
    }
    return {};
}

bool StorageManager::package_exists(std::string_view name, std::string_view version) const {
    if (!safe_names(name, version)) return false;
    const fs::path dir = config_.package_dir(name, version);
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) return false;
    // Only the manifest's presence counts, not its content: a package with an unparseable manifest
    // exists here but does not appear in list_installed.
    auto st = fs::status(dir / "quarn.toml", ec);
    return !ec && fs::exists(st);
}

// Builds the path without checking the names or looking at the disk; text from outside belongs in
// checked_package_path.
fs::path StorageManager::get_package_path(std::string_view name, std::string_view version) const {
    return config_.package_dir(name, version);
}

std::expected<fs::path, StorageError> StorageManager::checked_package_path(std::string_view name,
                                                                           std::string_view version) const {
    if (!safe_names(name, version)) return std::unexpected(invalid_name(name, version));
    return config_.package_dir(name, version);
}

std::expected<InstalledPackage, StorageError> StorageManager::install_inner(const fs::path& source,
                                                                            InstallMode mode) const {
    auto manifest = package::PackageManifest::from_path(source / "quarn.toml");
    if (!manifest) {
        StorageError e;
        e.kind = StorageError::Kind::Manifest;
        e.manifest = std::move(manifest.error());
        return std::unexpected(std::move(e));
    }
    // Slug and version are copied into strings of their own, so they stay usable after the
    // manifest is moved away.
    const std::string slug(manifest->package.slug());
    const std::string version = manifest->package.version;
    // A manifest's version is free text: "../../x" must never become a folder.
    if (!safe_names(slug, version)) return std::unexpected(invalid_name(slug, version));

    std::string_view label;
    if (mode == InstallMode::DevLink && manifest->compat.declares_native_platforms()) {
        log::warn(kStorageTarget,
                  "{}@{} declares native platforms in [compat].platforms; installing as a dev copy instead of a "
                  "link so an in-place native rebuild isn't blocked by a running Houdini session",
                  slug, version);
        // Changed before the label and the branch below are chosen, so such a request is logged as
        // "dev " and goes to install_dev_copy.
        mode = InstallMode::DevCopy;
    }
    if (mode == InstallMode::DevLink) label = "dev-link ";
    if (mode == InstallMode::DevCopy) label = "dev ";
    log::info(kStorageTarget, "Installing {}{}@{} from {}", label, slug, version, config::debug_path(source));

    if (mode == InstallMode::DevCopy) return install_dev_copy(source, std::move(*manifest));
    if (mode == InstallMode::DevLink) return install_dev_link(source, std::move(*manifest));

    const fs::path target = config_.package_dir(slug, version);
    // Copied where no listing looks ("_dev" is never listed) and renamed into
    // place once whole: a copy that fails half-way must never sit where it
    // would be taken for the installed package.
    std::error_code ec;
    fs::create_directories(work_dir(), ec);
    if (ec) return std::unexpected(StorageError::io_op("create install target", work_dir(), ec));
    auto stage = dev_install::make_stage(work_dir());
    if (!stage) return std::unexpected(stage.error());
    if (auto r = dev_install::fill_stage(source, *stage); !r) return std::unexpected(r.error());
    if (auto r = dev_install::replace_with_stage(stage->path, target, work_dir(), slug, version); !r)
        return std::unexpected(r.error());
    log::info(kStorageTarget, "Successfully installed {}{}@{}", label, slug, version);
    return InstalledPackage{version, std::move(*manifest), target, false};
}

std::expected<void, StorageError> StorageManager::remove_package(std::string_view name,
                                                                 std::string_view version) const {
    // Must come before the plain name check, which would reject the slash as InvalidName. "_" is a
    // name that always passes, so only the version is judged here. "acme/foo" with "1.0" gives
    // PackageNotFound, while "../foo" falls through to InvalidName.
    if (is_package_path(name) && safe_names("_", version)) return std::unexpected(not_found(name, version));
    if (!safe_names(name, version)) return std::unexpected(invalid_name(name, version));
    const fs::path target = config_.package_dir(name, version);
    std::error_code ec;
    // Looks at the entry itself rather than a link's target, so a dangling link still counts as
    // present and can be removed.
    const auto st = fs::symlink_status(target, ec);
    if (ec || !fs::exists(st)) {
        // A missing entry is accepted in either form, as an error code or as a not-found status;
        // other errors are reported as I/O failures.
        if (!ec || ec == std::errc::no_such_file_or_directory) return std::unexpected(not_found(name, version));
        return std::unexpected(StorageError::io_op("stat package directory", target, ec));
    }
    log::info(kStorageTarget, "Removing package: {}@{}", name, version);
    fs::create_directories(work_dir(), ec);
    return dev_install::remove_install_entry(target, st, work_dir(), name, version);
}

fs::path StorageManager::work_dir() const { return config_.packages_dir / "_dev"; }

std::size_t StorageManager::remove_stale_work() const {
    const fs::path dev = work_dir();
    std::size_t removed = dev_install::remove_stale_work(dev);
    // Dev copies stage inside their own container.
    std::error_code ec;
    // If the work folder does not exist, `ec` is set at once and the loop never runs.
    for (fs::directory_iterator it(dev, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so the link test is what keeps the sweep out of the folder a
        // dev link points to.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
            removed += dev_install::remove_stale_work(it->path());
    }
    if (removed > 0) log::info(kStorageTarget, "Removed {} leftover(s) of interrupted installs", removed);
    return removed;
}

// Covers what list_installed returns, so dev installs are not touched. Three packages with 2, 0
// and 4 repaired files give {3, 6}.
std::pair<std::size_t, std::size_t> StorageManager::repair_exec_modes() const {
    auto packages = list_installed();
    if (!packages) {
        log::warn(kStorageTarget, "Could not list packages for the executable-mode sweep: {}",
                  packages.error().message());
        // A failed listing is only logged, so the caller sees the same {0, 0} as for an empty
        // store.
        return {0, 0};
    }
    std::size_t repaired = 0;
    for (const auto& pkg : *packages) {
        const std::size_t n = exec_mode::ensure_repaired(pkg.path);
        if (n > 0)
            log::info(kStorageTarget, "Restored the executable bit on {} file(s) in {}@{}", n, pkg.slug(), pkg.version);
        repaired += n;
    }
    return {packages->size(), repaired};
}

}  // namespace quarn::core
