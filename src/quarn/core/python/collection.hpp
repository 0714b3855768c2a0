#pragma once
// Gathering the Python requirements that a set of packages declares into one
// merged list with one target Python version.

#include "quarn/core/python/python_types.hpp"
#include "quarn/package/ordered_map.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::package {
struct PackageManifest;
}

namespace quarn::core::python {

struct PythonDependency {
    std::string name;     // the manifest key exactly as written
    std::string version;  // ">=1.20.0"; "*" or empty means any version
    std::vector<std::string> extras;
    bool optional = false;  // kept in the set, never written as a requirement line

    friend bool operator==(const PythonDependency&, const PythonDependency&) = default;
};

struct PythonDependencies {
    package::OrderedMap<PythonDependency> dependencies;  // first insertion order, names compared byte for byte
    std::optional<PythonVersion> python_version;

    // Appends the other's new names; an equal version text keeps this entry
    // (its extras and flag win). A different version text fails with
    // DependencyVersionConflict, checked before the Python versions, which
    // must agree when both are set (PythonVersionConflict).
    [[nodiscard]] std::expected<void, PythonError> merge(const PythonDependencies& other);

    friend bool operator==(const PythonDependencies&, const PythonDependencies&) = default;
};

namespace collection {

// 20.5 and later 20.x and 21.x give 3.11, 22.x gives 3.13; a text without a
// numeric major fails with HoudiniVersionParse, anything else with
// UnsupportedHoudiniVersion.
[[nodiscard]] std::expected<PythonVersion, PythonError> map_houdini_to_python_version(std::string_view houdini);

enum class PackagePython {
    FromCompat,  // the package's Houdini minimum sets its Python version
    Ignore,      // the caller names the Houdini version instead
};

// None when the manifest has no Python dependencies (its Houdini minimum is
// then not even looked at).
[[nodiscard]] std::expected<std::optional<PythonDependencies>, PythonError> extract_python_dependencies(
    const package::PackageManifest& manifest, PackagePython python);

// Merges the manifests in order. With a Houdini version its mapping is the
// target and the packages' minimums play no part; without one, the packages'
// minimums must agree.
[[nodiscard]] std::expected<PythonDependencies, PythonError> collect_python_dependencies(
    std::span<const package::PackageManifest* const> manifests, std::optional<std::string_view> houdini_version);
[[nodiscard]] std::expected<PythonDependencies, PythonError> collect_python_dependencies(
    std::span<const package::PackageManifest> manifests, std::optional<std::string_view> houdini_version);

}  // namespace collection
}  // namespace quarn::core::python
