/*
 * Turns dependency declarations into requirement lines, writes them to a temporary file, has uv
 * compile that file and parses the pins it prints. Both resolve functions choose a Python version,
 * build their lines and go through compile_requirements, then add their own context to an error.
 * The lines are checked while the file is being prepared, so a malformed requirement stops the
 * work before Python is installed or uv compiles anything. The temporary file belongs to a handle
 * whose lifetime must cover the uv run.
 */
#include "quarn/core/python/resolver.hpp"

#include "foundation/io/write_all.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "quarn/core/python/requirement_syntax.hpp"
#include "quarn/core/python/uv.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quarn::core::python::resolver {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;

using vo::foundation::write_all;

namespace {

constexpr std::string_view kTarget = "quarn_core::python::resolver";
// Has no patch, so uv is given "3.11" and not one exact release.
constexpr PythonVersion kDefaultPython{3, 11, std::nullopt};

}  // namespace

RequirementsFile::~RequirementsFile() {
    // An empty path marks a handle that was moved from; its file now belongs to the new handle and
    // must not be deleted here.
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove(path_, ignored);
}

// For example, name "foo" with extras a and b and version ">=1" becomes "foo[a,b]>=1", and with
// version "*" and no extras just "foo". Nothing is validated here; write_requirements_file does
// that.
std::vector<std::string> requirement_lines(const PythonDependencies& deps) {
    std::vector<std::string> lines;
    for (const auto& [name, dep] : deps.dependencies) {
        if (dep.optional) continue;
        std::string line = dep.name;
        if (!dep.extras.empty()) line += fmt::format("[{}]", fmt::join(dep.extras, ","));
        if (dep.version != "*" && !dep.version.empty()) line += dep.version;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::expected<RequirementsFile, PythonError> write_requirements_file(std::span<const std::string> lines) {
    // Checked before the file exists: a manifest's text must never become an
    // option line (an index URL, a trusted host, another file) for uv.
    std::string text;
    for (const auto& line : lines) {
        auto t = vo::foundation::text::trim_ascii(line);
        if (t.empty()) continue;
        if (auto reason = requirement_syntax_error(t))
            return std::unexpected(error_case::InvalidRequirement{std::string(t), std::move(*reason)});
        text.append(t);
        text += '\n';
    }
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(error_case::RequirementsFile{"create", ec.message()});
    std::string templ = (dir / "quarn-requirements-XXXXXX.txt").native();
    // The 4 is the length of ".txt", which mkstemps has to leave alone. It replaces the X
    // characters in place, so afterwards templ holds the real file name.
    int fd = ::mkstemps(templ.data(), 4);
    if (fd < 0)
        return std::unexpected(
            error_case::RequirementsFile{"create", std::error_code(errno, std::generic_category()).message()});
    // Takes ownership before the first write, so the error return below also deletes the file. The
    // descriptor is not part of the handle and is closed separately.
    RequirementsFile file{fs::path(templ)};
    const bool ok = write_all(fd, text);
    // Saved at once because close may overwrite errno.
    const int write_errno = errno;
    // close stands first in the condition so that it runs even after a failed write. Its own
    // failure counts too, since some write errors are reported only at that point. If both fail,
    // the write's error is the one reported.
    if (::close(fd) != 0 || !ok) {
        auto code = std::error_code(ok ? errno : write_errno, std::generic_category());
        return std::unexpected(error_case::RequirementsFile{
            "write", fmt::format("{} (path: {})", code.message(), package::path_util::display(file.path()))});
    }
    log::debug(kTarget, "Created requirements file: {:?}", package::path_util::display(file.path()));
    // Moves the handle into the result, which empties the local path, so the local destructor
    // leaves the file in place.
    return file;
}

std::expected<ResolvedDependencySet, PythonError> compile_requirements(std::span<const std::string> lines,
                                                                       const PythonVersion& version) {
    // This local keeps the file on disk until the function returns, after uv has finished reading
    // it.
    auto file = write_requirements_file(lines);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto ver = version.to_string();
    if (auto py = ensure_managed_python(ver); !py) return std::unexpected(std::move(py.error()));
    auto out = run_uv_command({"pip", "compile", file->path().native(), "--python-version", ver});
    if (!out) return std::unexpected(std::move(out.error()));
    return ResolvedDependencySet::from_pip_compile_output(out->out, version);
}

std::expected<ResolvedDependencySet, PythonError> resolve_dependencies(const PythonDependencies& deps) {
    log::info(kTarget, "Resolving {} Python dependencies", deps.dependencies.size());
    const auto lines = requirement_lines(deps);
    const auto version = deps.python_version.value_or(kDefaultPython);
    // There is no shortcut for an empty list here, unlike in resolve_combined: uv runs even when
    // there are no lines.
    auto set = compile_requirements(lines, version);
    if (!set) return std::unexpected(std::move(set.error()).uv_context("Failed to run UV dependency resolution"));
    log::info(kTarget, "Resolved {} Python packages", set->packages.size());
    return set;
}

std::expected<std::optional<ResolvedDependencySet>, PythonError> resolve_combined(
    const PythonDependencies& deps, std::span<const std::string> extra_lines) {
    const auto version = deps.python_version.value_or(kDefaultPython);
    auto lines = requirement_lines(deps);
    // Counts the extra lines that hold text. Blank ones must not cause a uv run on their own, and
    // write_requirements_file drops them later.
    std::size_t extras = 0;
    for (const auto& line : extra_lines)
        if (!vo::foundation::text::trim_ascii(line).empty()) ++extras;
    // Also reached when the manifest names only optional dependencies, since requirement_lines
    // leaves those out. Returning here avoids installing Python.
    if (lines.empty() && extras == 0) {
        log::debug(kTarget, "Package environment has no Python deps to resolve");
        return std::nullopt;
    }
    log::info(kTarget, "Resolving package environment ({} manifest dep(s) + {} extra requirement(s))",
              deps.dependencies.size(), extras);
    // A package named in both lists stays as two lines, and uv has to find a version that
    // satisfies both.
    lines.insert(lines.end(), extra_lines.begin(), extra_lines.end());
    auto set = compile_requirements(lines, version);
    if (!set)
        return std::unexpected(std::move(set.error()).uv_context("Failed to resolve package environment dependencies"));
    log::info(kTarget, "Resolved {} packages for package environment", set->packages.size());
    return std::optional<ResolvedDependencySet>(std::move(*set));
}

}  // namespace quarn::core::python::resolver
