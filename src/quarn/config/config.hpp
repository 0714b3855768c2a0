#pragma once
// The package manager's configuration: built-in defaults, overlaid by the
// user file ~/.quarn/config.toml and then by .quarn/config.toml under the
// working directory; saved back whole in one fixed layout. Also the layout of
// a project folder and the naming of install folders in the content store.
//
//   auto config = quarn::config::Config::load();          // defaults <- user <- project
//   if (!config) return fail(config.error().message());
//   auto dir = config->storage.package_dir("tools", "1.2.0");   // <packages>/tools@1.2.0
//
// Nothing caches a Config: every caller loads its own copy.

#include "quarn/package/package_path.hpp"
#include "quarn/package/registry_config.hpp"
#include "quarn/package/toml_file_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn::config {

using package::RegistryType;
using package::TomlFileError;
// One configured registry: `name`, `url`, `type`.
using RegistrySourceConfig = package::RegistryConfig;

// $HOME/.quarn, or the relative ".quarn" when HOME is unset or empty.
[[nodiscard]] std::filesystem::path default_home_dir();

struct InstallConfig {
    std::string path = "packages/quarn";
    std::uint64_t parallel_downloads = 8;
    friend bool operator==(const InstallConfig&, const InstallConfig&) = default;
};

struct StorageConfig {
    std::filesystem::path home_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path packages_dir;
    std::filesystem::path registry_cache_dir;

    // `home` with its "cache", "packages" and "registry" folders.
    [[nodiscard]] static StorageConfig under(const std::filesystem::path& home);
    // `under(default_home_dir())`.
    [[nodiscard]] static StorageConfig defaults();

    // `packages_dir` / "{name}@{version}", both inserted verbatim.
    [[nodiscard]] std::filesystem::path package_dir(std::string_view name, std::string_view version) const;
    // Creates the four folders in field order; the first failure stops and is
    // returned bare (callers add the context).
    [[nodiscard]] std::expected<void, std::error_code> ensure_directories() const;

    friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct ProjectsConfig {
    std::vector<std::filesystem::path> explicit_paths;
    std::vector<std::filesystem::path> search_roots;
    std::uint64_t max_search_depth = 3;
    std::vector<std::string> ignore_patterns = {".git",    ".hg",    ".svn", "node_modules", "backup",
                                                "archive", ".cache", "temp", "tmp"};
    friend bool operator==(const ProjectsConfig&, const ProjectsConfig&) = default;
};

struct SigningConfig {
    std::optional<std::filesystem::path> key_path;
    friend bool operator==(const SigningConfig&, const SigningConfig&) = default;
};

// A project folder's package-manager paths. Making one touches no file.
struct ProjectPaths {
    std::filesystem::path packages_dir;   // <root>/.quarn/packages
    std::filesystem::path lock_file;      // <root>/quarn.lock
    std::filesystem::path manifest_file;  // <root>/quarn.toml

    [[nodiscard]] static ProjectPaths for_root(const std::filesystem::path& root);
    // Creates `packages_dir` with its missing ancestors.
    [[nodiscard]] std::expected<void, std::error_code> ensure_directories() const;
    // `packages_dir` / "creator.slug.json".
    [[nodiscard]] std::filesystem::path package_manifest_path(const package::PackagePath& path) const;

    friend bool operator==(const ProjectPaths&, const ProjectPaths&) = default;
};

struct Config {
    InstallConfig install;
    StorageConfig storage;
    ProjectsConfig projects;
    std::vector<RegistrySourceConfig> registries;
    SigningConfig signing;

    // The built-in defaults (reads HOME for the storage paths).
    [[nodiscard]] static Config defaults();
    // Defaults, then the user file, then the project file; a failure in
    // either file fails the whole load. Missing files are skipped.
    [[nodiscard]] static std::expected<Config, TomlFileError> load();
    [[nodiscard]] static ProjectPaths project_paths(const std::filesystem::path& root) {
        return ProjectPaths::for_root(root);
    }

    // The whole record as a TOML document in the fixed layout; fails (the
    // serialize case) when a path is not valid UTF-8.
    [[nodiscard]] std::expected<std::string, TomlFileError> to_toml() const;
    // Creates the parent folder, then replaces the file through "<path>.tmp".
    [[nodiscard]] std::expected<void, TomlFileError> save(const std::filesystem::path& path) const;
    // `save` to default_home_dir()/config.toml (never the configured home).
    [[nodiscard]] std::expected<void, TomlFileError> save_user_config() const;

    friend bool operator==(const Config&, const Config&) = default;
};

// ---- one configuration file: every member optional ---------------------------

struct InstallOverlay {
    std::optional<std::string> path;
    std::optional<std::uint64_t> parallel_downloads;
    friend bool operator==(const InstallOverlay&, const InstallOverlay&) = default;
};

struct StorageOverlay {
    std::optional<std::filesystem::path> home_dir;
    std::optional<std::filesystem::path> cache_dir;
    std::optional<std::filesystem::path> packages_dir;
    std::optional<std::filesystem::path> registry_cache_dir;
    friend bool operator==(const StorageOverlay&, const StorageOverlay&) = default;
};

struct ProjectsOverlay {
    std::optional<std::vector<std::filesystem::path>> explicit_paths;
    std::optional<std::vector<std::filesystem::path>> search_roots;
    std::optional<std::uint64_t> max_search_depth;
    std::optional<std::vector<std::string>> ignore_patterns;
    friend bool operator==(const ProjectsOverlay&, const ProjectsOverlay&) = default;
};

struct SigningOverlay {
    std::optional<std::filesystem::path> key_path;
    friend bool operator==(const SigningOverlay&, const SigningOverlay&) = default;
};

struct ConfigOverlay {
    std::optional<InstallOverlay> install;
    std::optional<StorageOverlay> storage;
    std::optional<ProjectsOverlay> projects;
    std::optional<std::vector<RegistrySourceConfig>> registries;
    std::optional<SigningOverlay> signing;

    // Reads one file: I/O case "read TOML file", or the parse case naming it.
    [[nodiscard]] static std::expected<ConfigOverlay, TomlFileError> load(const std::filesystem::path& path);
    // Parses text already read; `path` only names the file in the error.
    [[nodiscard]] static std::expected<ConfigOverlay, TomlFileError> parse(std::string_view text,
                                                                           const std::filesystem::path& path);

    // Present members replace, absent ones leave alone. A new storage home
    // re-derives its three folders before this file's explicit folders apply;
    // lists (registries included) are replaced whole.
    void apply_to(Config& config) const;

    friend bool operator==(const ConfigOverlay&, const ConfigOverlay&) = default;
};

}  // namespace quarn::config
