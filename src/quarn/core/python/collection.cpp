/*
 * Merges the Python requirements of a list of package manifests into one set with one Python
 * version. collect_python_dependencies has extract_python_dependencies turn each manifest into its
 * own set, then folds that into a running total with merge. The Python version comes either from
 * the Houdini version the caller passes or from the manifests' minimums, both through the same
 * mapping. The first failure ends the run and the partial total is dropped.
 */
#include "quarn/core/python/collection.hpp"

#include "quarn/core/python/parse_number.hpp"
#include "quarn/package/manifest.hpp"

namespace quarn::core::python {

// Works in place, so names appended before a conflict stay in this object after an error;
// collect_python_dependencies throws its total away then.
std::expected<void, PythonError> PythonDependencies::merge(const PythonDependencies& other) {
    for (const auto& [name, dep] : other.dependencies) {
        const auto* mine = dependencies.find(name);
        if (!mine) {
            dependencies.insert(name, dep);
        } else if (mine->version != dep.version) {
            // Versions are compared as text, not as ranges: ">=1.20" against ">=1.20.0" is a
            // conflict.
            return std::unexpected(error_case::DependencyVersionConflict{name, mine->version, dep.version});
        }
    }
    if (!other.python_version) return {};
    if (!python_version) {
        python_version = other.python_version;
    } else if (*python_version != *other.python_version) {
        return std::unexpected(
            error_case::PythonVersionConflict{python_version->to_string(), other.python_version->to_string()});
    }
    return {};
}

namespace collection {

std::expected<PythonVersion, PythonError> map_houdini_to_python_version(std::string_view houdini) {
    // "20.5.410" gives major 20 and minor 5, and the rest is ignored. Without a dot, find returns
    // npos and substr takes the whole text as the major.
    const auto dot = houdini.find('.');
    auto major = detail::parse_unsigned<std::uint32_t>(houdini.substr(0, dot));
    if (!major) return std::unexpected(error_case::HoudiniVersionParse{std::string(houdini)});
    std::optional<std::uint32_t> minor;
    if (dot != std::string_view::npos) {
        auto rest = houdini.substr(dot + 1);
        // An unreadable minor is left unset, not reported: "21.x" still maps to 3.11, while "20.x"
        // ends as unsupported.
        if (auto m = detail::parse_unsigned<std::uint32_t>(rest.substr(0, rest.find('.')))) minor = *m;
    }
    switch (*major) {
        case 20:
            if (minor && *minor >= 5) return PythonVersion{3, 11, std::nullopt};
            break;
        case 21: return PythonVersion{3, 11, std::nullopt};
        case 22: return PythonVersion{3, 13, std::nullopt};
        default: break;
    }
    return std::unexpected(error_case::UnsupportedHoudiniVersion{std::string(houdini)});
}

std::expected<std::optional<PythonDependencies>, PythonError> extract_python_dependencies(
    const package::PackageManifest& manifest, PackagePython python) {
    if (manifest.python_dependencies.empty()) return std::nullopt;
    PythonDependencies deps;
    if (python == PackagePython::FromCompat) {
        if (auto min = manifest.compat.houdini_min()) {
            auto mapped = map_houdini_to_python_version(*min);
            if (!mapped) return std::unexpected(std::move(mapped.error()));
            deps.python_version = *mapped;
        }
    }
    for (const auto& [name, spec] : manifest.python_dependencies) {
        // These defaults mean any version, no extras, not optional; a table that omits a field
        // keeps them.
        PythonDependency dep{name, "*", {}, false};
        if (const auto* text = std::get_if<std::string>(&spec.value)) {
            dep.version = *text;
        } else {
            const auto& table = std::get<package::PythonDependencySpec::Detailed>(spec.value);
            if (table.version) dep.version = *table.version;
            if (table.extras) dep.extras = *table.extras;
            dep.optional = table.optional.value_or(false);
        }
        deps.dependencies.insert(name, std::move(dep));
    }
    return deps;
}

std::expected<PythonDependencies, PythonError> collect_python_dependencies(
    std::span<const package::PackageManifest* const> manifests, std::optional<std::string_view> houdini_version) {
    PythonDependencies all;
    std::optional<PythonVersion> target;
    if (houdini_version) {
        // Mapped before the loop, so an unsupported version fails even when there are no
        // manifests.
        auto mapped = map_houdini_to_python_version(*houdini_version);
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        target = *mapped;
    }
    // With a caller's Houdini version the sets reach merge without a Python version, so differing
    // minimums cannot raise PythonVersionConflict.
    const auto python = houdini_version ? PackagePython::Ignore : PackagePython::FromCompat;
    for (const auto* manifest : manifests) {
        auto deps = extract_python_dependencies(*manifest, python);
        if (!deps) return std::unexpected(std::move(deps.error()));
        if (!*deps) continue;
        if (auto merged = all.merge(**deps); !merged) return std::unexpected(std::move(merged.error()));
    }
    if (target) all.python_version = target;
    return all;
}

std::expected<PythonDependencies, PythonError> collect_python_dependencies(
    std::span<const package::PackageManifest> manifests, std::optional<std::string_view> houdini_version) {
    // The pointers refer to the caller's elements and need to last just for the call below; the
    // result holds its own copies.
    std::vector<const package::PackageManifest*> pointers;
    pointers.reserve(manifests.size());
    for (const auto& m : manifests) pointers.push_back(&m);
    return collect_python_dependencies(std::span<const package::PackageManifest* const>(pointers), houdini_version);
}

}  // namespace collection
}  // namespace quarn::core::python
