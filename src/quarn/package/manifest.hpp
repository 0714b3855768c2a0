#pragma once
// `quarn.toml`: the package manifest record and its loading.

#include "quarn/package/compat.hpp"
#include "quarn/package/dependency.hpp"
#include "quarn/package/houdini_package.hpp"
#include "quarn/package/operators.hpp"
#include "quarn/package/ordered_map.hpp"
#include "quarn/package/package_info.hpp"
#include "quarn/package/registry_config.hpp"
#include "quarn/package/runtime_env.hpp"
#include "quarn/package/scripts.hpp"
#include "quarn/package/stage.hpp"
#include "quarn/package/toml_reader.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn::package {

struct ManifestLoadError;

// Fields in declared order (the order of messages and of writing).
struct PackageManifest {
    PackageInfo package;
    CompatConfig compat;
    StageConfig stage;
    std::vector<RegistryConfig> registries;
    OrderedMap<DependencySpec> dependencies;
    OrderedMap<PythonDependencySpec> python_dependencies;
    OrderedMap<ManifestEnvEntry> runtime;
    PackageScripts scripts;
    std::vector<OperatorDecl> operators;

    // A copy of the script of exactly this name (case counts); none when absent.
    [[nodiscard]] std::optional<ScriptEntry> script_for(std::string_view name) const;
    // A copy of every script, in table order.
    [[nodiscard]] OrderedMap<ScriptEntry> resolved_scripts() const;

    // A brand-new package: readme "README.md", keywords ["houdini"], Houdini
    // "^21"; every other section empty.
    [[nodiscard]] static PackageManifest create(PackagePath path, std::string name, std::string version,
                                                std::optional<std::string> description,
                                                std::vector<std::string> authors, std::optional<std::string> license);

    // The library package file: "$QUARN_PACKAGE_ROOT" as the package's
    // folder, its python and scripts folders, the runtime entries lowered for
    // a registry install, and the Houdini requirement as `enable`.
    [[nodiscard]] std::expected<HoudiniPackage, ExpressionError> generate_houdini_package() const;
    // The native package file and its file name ("<slug>.json"): the package
    // at "$HOUDINI_PACKAGE_PATH/<slug>", dependencies as `recommends`. The
    // error is the message of the first runtime entry that fails to lower.
    [[nodiscard]] std::expected<std::pair<std::string, HoudiniNativePackage>, std::string>
    generate_houdini_native_package() const;

    // Loads one quarn.toml; the path is not kept.
    [[nodiscard]] static std::expected<PackageManifest, ManifestLoadError> from_path(const std::filesystem::path& path);

    friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};

struct ManifestLoadError {
    enum class Kind { NotFound, Read, Parse };
    Kind kind;
    std::filesystem::path path;
    std::error_code io;      // Read: the cause
    std::string io_message;  // Read: the cause's text
    TomlError toml;          // Parse: the cause

    // "manifest not found: {}", "failed to read manifest at {}: {}",
    // "failed to parse manifest at {}: {}"
    [[nodiscard]] std::string message() const;
};

namespace manifest {

// Parses a whole document and reads its root table; a reading error carries
// the text so it can quote the offending line.
[[nodiscard]] TomlResult<PackageManifest> parse_manifest_str(std::string_view text);

// Reads a manifest from a parsed root table (no text attached to errors).
[[nodiscard]] TomlResult<PackageManifest> read_manifest_table(const TomlValue& root);

}  // namespace manifest

}  // namespace quarn::package
