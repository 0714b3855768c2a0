#pragma once
// Shared virtual environments: one per pinned set, at ~/.quarn/venvs/<hash>,
// built by uv, reused while sound, and kept with a metadata.json record.
//
//   auto venvs = python::VenvManager::make();
//   auto dir = venvs->ensure_virtual_environment_for(set, {"acme/tools@1.0.0"});
//   auto site = python::venv_layout::site_packages_dir(*dir, set.python_version);
//
// Building, rebuilding and recording use of one set are serialised per hash
// across threads and processes, so no caller removes a venv that another is
// building or handing out. Blocks: call on the blocking pool.

#include "quarn/core/python/python_types.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quarn::core::python {

namespace venv_layout {
// <venv>/bin
[[nodiscard]] std::filesystem::path bin_dir(const std::filesystem::path& venv);
// <venv>/lib/python{major}.{minor}/site-packages (the patch plays no part)
[[nodiscard]] std::filesystem::path site_packages_dir(const std::filesystem::path& venv, const PythonVersion& version);
}  // namespace venv_layout

// <venv>/bin/python
[[nodiscard]] std::filesystem::path venv_python_executable(const std::filesystem::path& venv);

// Whether a "{name}-{version}.dist-info" entry (case-insensitive suffix, the
// name normalised) of at least one pinned package is in `site_packages`.
[[nodiscard]] bool any_package_present(const std::filesystem::path& site_packages, const ResolvedDependencySet& set);

class VenvManager {
public:
    // <root>/venvs; touches nothing.
    [[nodiscard]] static std::expected<VenvManager, PythonError> make();
    explicit VenvManager(std::filesystem::path venvs_dir) : venvs_dir_(std::move(venvs_dir)) {}

    [[nodiscard]] const std::filesystem::path& venvs_dir() const { return venvs_dir_; }

    // The venv directory of `set`, built or rebuilt when needed, with
    // `packages` ("creator/slug@version") recorded as its users.
    [[nodiscard]] std::expected<std::filesystem::path, PythonError> ensure_virtual_environment_for(
        const ResolvedDependencySet& set, std::span<const std::string> packages) const;

    [[nodiscard]] std::filesystem::path get_python_site_packages_path(const std::filesystem::path& venv,
                                                                      const PythonVersion& version) const {
        return venv_layout::site_packages_dir(venv, version);
    }

    // Why an existing venv must be rebuilt: "site-packages missing",
    // "site-packages missing expected packages", "metadata.json is unreadable",
    // "metadata.json is from an incompatible schema"; none to reuse it.
    [[nodiscard]] static std::optional<std::string_view> venv_staleness_reason(const std::filesystem::path& venv,
                                                                               const ResolvedDependencySet& set);

private:
    std::filesystem::path venvs_dir_;
};

}  // namespace quarn::core::python
