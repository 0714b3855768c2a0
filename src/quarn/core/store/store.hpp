#pragma once
// The content store of installed packages: <packages_dir>/<slug>@<version>
// for plain installs, <packages_dir>/_dev for dev installs.
//
//   auto store = StorageManager::create(config.storage);
//   auto pkg = store->install_inner(fetched.path, InstallMode::Copy);
//   for (auto& p : *store->list_installed()) ...
//
// No state in memory and no lock: everything lives in the directory tree.
// A slug or version that is not one safe path component never names a
// folder, so nothing outside the store is ever written or removed.

#include "quarn/config/config.hpp"
#include "quarn/package/io_error.hpp"
#include "quarn/package/manifest.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn::core {

enum class InstallMode { Copy, DevCopy, DevLink };

struct StorageError {
    enum class Kind { Io, Manifest, PackageNotFound, PackageInUse, InvalidName };
    Kind kind = Kind::Io;
    package::IoOp io;                                    // Io
    std::optional<package::ManifestLoadError> manifest;  // Manifest
    std::string name;        // PackageNotFound: "<name>@<version>"; PackageInUse, InvalidName
    std::string version;     // PackageInUse, InvalidName
    std::error_code source;  // PackageInUse

    [[nodiscard]] static StorageError io_op(std::string_view op, const std::filesystem::path& path,
                                            std::error_code ec) {
        StorageError e;
        e.io = package::IoOp::wrap(op, path, ec);
        return e;
    }

    // The removal of name@version refused because something holds it; `source`
    // is the system's reason.
    [[nodiscard]] static StorageError in_use(std::string_view name, std::string_view version, std::error_code source) {
        StorageError e;
        e.kind = Kind::PackageInUse;
        e.name = std::string(name);
        e.version = std::string(version);
        e.source = source;
        return e;
    }

    [[nodiscard]] std::string message() const;
};

struct InstalledPackage {
    std::string version;
    package::PackageManifest manifest;
    std::filesystem::path path;  // the install directory, the dev link, or the dev copy
    bool dev = false;

    [[nodiscard]] std::string_view slug() const { return manifest.package.slug(); }
    // "<creator>/<slug>@<version>"
    [[nodiscard]] std::string venv_ref() const;
};

class StorageManager {
public:
    // Creates the storage folders.
    [[nodiscard]] static std::expected<StorageManager, StorageError> create(config::StorageConfig config);

    [[nodiscard]] const config::StorageConfig& config() const { return config_; }

    // Every plain install, grouping folders searched; "_dev" never listed.
    // A missing packages folder lists as empty.
    [[nodiscard]] std::expected<std::vector<InstalledPackage>, StorageError> list_installed() const;

    // `name` is the slug. False for unsafe names.
    [[nodiscard]] bool package_exists(std::string_view name, std::string_view version) const;
    [[nodiscard]] std::filesystem::path get_package_path(std::string_view name, std::string_view version) const;
    // get_package_path for a slug and version from outside text: InvalidName
    // unless each, and "<name>@<version>", is one safe path component, so
    // the folder is always one directly below the packages folder.
    [[nodiscard]] std::expected<std::filesystem::path, StorageError> checked_package_path(
        std::string_view name, std::string_view version) const;

    // Installs the package folder `source` (its quarn.toml names it).
    [[nodiscard]] std::expected<InstalledPackage, StorageError> install_inner(const std::filesystem::path& source,
                                                                              InstallMode mode) const;

    [[nodiscard]] std::expected<void, StorageError> remove_package(std::string_view name,
                                                                   std::string_view version) const;

    // Deletes what installs and removals cut short by a crash left in the
    // store's work folder: stages and replaced installs moved aside. Run it at
    // start-up, before any install; returns how many were removed.
    std::size_t remove_stale_work() const;

    // (packages examined, files whose executable bit was restored)
    [[nodiscard]] std::pair<std::size_t, std::size_t> repair_exec_modes() const;

private:
    explicit StorageManager(config::StorageConfig config) : config_(std::move(config)) {}

    // "_dev": never listed, so stages and replaced installs wait there.
    std::filesystem::path work_dir() const;

    std::expected<void, StorageError> collect_installed_packages(const std::filesystem::path& dir,
                                                                 std::vector<InstalledPackage>& out) const;
    std::expected<InstalledPackage, StorageError> install_dev_copy(const std::filesystem::path& source,
                                                                   package::PackageManifest manifest) const;
    std::expected<InstalledPackage, StorageError> install_dev_link(const std::filesystem::path& source,
                                                                   package::PackageManifest manifest) const;

    config::StorageConfig config_;
};

}  // namespace quarn::core
