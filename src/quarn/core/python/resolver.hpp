#pragma once
// Turning merged Python requirements into one pinned set through
// `uv pip compile`. Blocks on uv: call on the blocking pool.

#include "quarn/core/python/collection.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn::core::python::resolver {

// One line per non-optional dependency: "name[extra,extra]version", the
// version appended as written unless it is "*" or empty.
[[nodiscard]] std::vector<std::string> requirement_lines(const PythonDependencies& deps);

// A requirements file in the system's temporary folder, deleted when the
// handle goes.
class RequirementsFile {
public:
    explicit RequirementsFile(std::filesystem::path path) : path_(std::move(path)) {}
    RequirementsFile(RequirementsFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    RequirementsFile& operator=(RequirementsFile&&) = delete;
    ~RequirementsFile();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Each line trimmed, blank ones dropped, each ended by LF.
[[nodiscard]] std::expected<RequirementsFile, PythonError> write_requirements_file(std::span<const std::string> lines);

// Installs the managed Python if needed and pins `lines` for `version`.
// Errors come back as uv gave them: callers name their own step.
[[nodiscard]] std::expected<ResolvedDependencySet, PythonError> compile_requirements(std::span<const std::string> lines,
                                                                                     const PythonVersion& version);

// Pins a project's merged requirements (Python 3.11 when none is named).
[[nodiscard]] std::expected<ResolvedDependencySet, PythonError> resolve_dependencies(const PythonDependencies& deps);

// Pins a package environment's requirements plus a script's extra lines;
// none when neither holds anything to install.
[[nodiscard]] std::expected<std::optional<ResolvedDependencySet>, PythonError> resolve_combined(
    const PythonDependencies& deps, std::span<const std::string> extra_lines);

}  // namespace quarn::core::python::resolver
