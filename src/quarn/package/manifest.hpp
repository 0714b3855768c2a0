#pragma once
// `quarn.toml`: the package manifest record and its loading.

#include "quarn/package/compat.hpp"
#include "quarn/package/dependency.hpp"
#include "quarn/package/operators.hpp"
#include "quarn/package/ordered_map.hpp"
#include "quarn/package/package_info.hpp"
#include "quarn/package/registry_config.hpp"
#include "quarn/package/runtime.hpp"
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

    // Loads one quarn.toml; the path is not kept.
    [[nodiscard]] static std::expected<PackageManifest, ManifestLoadError> from_path(const std::filesystem::path& path);

    friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};

struct ManifestLoadError {
    enum class Kind { NotFound, Read, Parse };
    Kind kind;
    std::filesystem::path path;
    std::error_code io;       // Read: the cause
    std::string io_message;   // Read: the cause's text
    TomlError toml;           // Parse: the cause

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
