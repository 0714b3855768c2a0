/*
 * Checks how package manifests become one set of Python requirements: a host version text is
 * mapped to a Python version, the dependencies of several manifests are merged in order, and a
 * finished set is turned into requirement lines. The collecting tests build their manifests from
 * TOML text with python_manifest and flatten the result with render, so that a success and an
 * error are both compared as one string. The last two tests fill PythonDependencies by hand, which
 * gives them control over field values and insertion order.
 */
#include "quarn/core/python/collection.hpp"
#include "quarn/core/python/resolver.hpp"
#include "quarn/package/manifest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace py = quarn::core::python;
using quarn::package::PackageManifest;

namespace {

// A manifest with a Houdini minimum (when given) and a python_dependencies body.
PackageManifest python_manifest(std::string_view houdini, std::string_view python_deps) {
    std::string text = "[package]\npath = \"acme/p\"\nname = \"P\"\nversion = \"1.0.0\"\n";
    // The bare version becomes a lower bound, so "20.5" is written as ">=20.5". An empty argument
    // leaves the whole section out, and the manifest then has no minimum.
    if (!houdini.empty()) text += fmt::format("\n[compat]\nhoudini = \">={}\"\n", houdini);
    if (!python_deps.empty()) text += fmt::format("\n[python_dependencies]\n{}\n", python_deps);
    auto m = quarn::package::manifest::parse_manifest_str(text);
    // A mistake in the fixture text throws here and fails the test at once, instead of surfacing
    // later as a puzzling collection result.
    if (!m) throw std::runtime_error(m.error().message());
    return *m;
}

// Puts the Python version first, then each dependency in stored order as name and version joined,
// with "?" after an optional one. Extras are not printed. An optional numpy at ">=1.20.0" under
// 3.11 gives "3.11 numpy>=1.20.0?".
std::string render(const std::expected<py::PythonDependencies, py::PythonError>& r) {
    if (!r) return r.error().message();
    std::string out = r->python_version ? r->python_version->to_string() : "none";
    for (const auto& [name, dep] : r->dependencies)
        out += fmt::format(" {}{}{}", name, dep.version, dep.optional ? "?" : "");
    return out;
}

}  // namespace

TEST(HoudiniToPython, MapsSupportedVersions) {
    // Major 20 needs a numeric minor of 5 or more, so "20", "20.x" and "20.4" are refused, while
    // for 21 the minor may be missing or even "x". "99999999999" does not fit in 32 bits and
    // counts as a parse failure, not as an unsupported version.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"20.5.370", "3.11"},
        {"20.5", "3.11"},
        {"21.0", "3.11"},
        {"21", "3.11"},
        {"21.x", "3.11"},
        {"22", "3.13"},
        {"+22.0", "3.13"},
        {"20.4",
         "No Python version mapping for Houdini 20.4; supported versions are 20.5+, 21, 22. Houdini 19.x "
         "(Python 3.7) and 20.0\u201320.4 (Python 3.9) are past EOL."},
        {"20",
         "No Python version mapping for Houdini 20; supported versions are 20.5+, 21, 22. Houdini 19.x "
         "(Python 3.7) and 20.0\u201320.4 (Python 3.9) are past EOL."},
        {"20.x",
         "No Python version mapping for Houdini 20.x; supported versions are 20.5+, 21, 22. Houdini 19.x "
         "(Python 3.7) and 20.0\u201320.4 (Python 3.9) are past EOL."},
        {"19.5",
         "No Python version mapping for Houdini 19.5; supported versions are 20.5+, 21, 22. Houdini 19.x "
         "(Python 3.7) and 20.0\u201320.4 (Python 3.9) are past EOL."},
        {"23.0",
         "No Python version mapping for Houdini 23.0; supported versions are 20.5+, 21, 22. Houdini 19.x "
         "(Python 3.7) and 20.0\u201320.4 (Python 3.9) are past EOL."},
        {"abc", "Could not parse Houdini version 'abc': expected a numeric major version (e.g. '21' or '20.5')"},
        {"", "Could not parse Houdini version '': expected a numeric major version (e.g. '21' or '20.5')"},
        {"99999999999",
         "Could not parse Houdini version '99999999999': expected a numeric major version (e.g. '21' "
         "or '20.5')"},
    };
    for (const auto& [in, want] : cases) {
        auto r = py::collection::map_houdini_to_python_version(in);
        EXPECT_EQ(r ? r->to_string() : r.error().message(), want) << in;
    }
}

TEST(CollectPythonDependencies, CallersHoudiniWinsOverPackageMinimums) {
    // Taken by themselves, the first two minimums map to 3.11 and 3.13 and would conflict, so the
    // successes below show that the caller's version replaces them.
    const PackageManifest ms[] = {python_manifest("20.5", R"(numpy = ">=1.20.0")"),
                                  python_manifest("22.0", R"(scipy = { version = ">=1.7.0", extras = ["sparse"] })"),
                                  python_manifest("19.0", "")};  // no Python deps: its minimum is never mapped
    EXPECT_EQ(render(py::collection::collect_python_dependencies(ms, "21.0")), "3.11 numpy>=1.20.0 scipy>=1.7.0");
    EXPECT_EQ(render(py::collection::collect_python_dependencies(ms, "22")), "3.13 numpy>=1.20.0 scipy>=1.7.0");
    EXPECT_EQ(render(py::collection::collect_python_dependencies(ms, "19.5")).substr(0, 45),
              "No Python version mapping for Houdini 19.5; s");
}

TEST(CollectPythonDependencies, PackageMinimumsMustAgreeWithoutCallersHoudini) {
    const auto a = python_manifest("20.5", R"(numpy = ">=1.20.0")");
    const auto b = python_manifest("22.0", R"(scipy = ">=1.7.0")");
    const auto none = python_manifest("", R"(requests = "*")");
    // Both orders are tried because the conflict message puts the version met first on the left.
    // In na the first manifest has no minimum: it still adds its dependency, and the Python
    // version comes from the second.
    std::vector<const PackageManifest*> ab{&a, &b}, ba{&b, &a}, na{&none, &a};
    EXPECT_EQ(render(py::collection::collect_python_dependencies(ab, std::nullopt)),
              "Conflicting Python versions: 3.11 vs 3.13");
    EXPECT_EQ(render(py::collection::collect_python_dependencies(ba, std::nullopt)),
              "Conflicting Python versions: 3.13 vs 3.11");
    EXPECT_EQ(render(py::collection::collect_python_dependencies(na, std::nullopt)), "3.11 requests* numpy>=1.20.0");
}

TEST(CollectPythonDependencies, MergesByExactNameAndVersionText) {
    const auto numpy = python_manifest("", R"(numpy = ">=1.20.0")");
    const auto numpy_extra =
        python_manifest("", R"(numpy = { version = ">=1.20.0", extras = ["x"], optional = true })");
    const auto numpy_new = python_manifest("", R"(numpy = ">=1.24")");
    const auto cased = python_manifest("", R"(NumPy = ">=1.24")");
    // These manifests carry no minimum, so the fixed "20.5" supplies 3.11 and only the merging of
    // dependencies decides the outcome.
    auto collect = [](std::vector<const PackageManifest*> ms) {
        return render(py::collection::collect_python_dependencies(ms, "20.5"));
    };
    // The first declaration keeps its extras and flag.
    EXPECT_EQ(collect({&numpy, &numpy_extra}), "3.11 numpy>=1.20.0");
    EXPECT_EQ(collect({&numpy_extra, &numpy}), "3.11 numpy>=1.20.0?");
    // Version texts are compared as written and ranges are not intersected: 1.24 would satisfy
    // both requirements, yet the pair is a conflict.
    EXPECT_EQ(collect({&numpy, &numpy_new}), "Conflicting versions for package numpy: >=1.20.0 vs >=1.24");
    // Names are not normalised at this stage, so two spellings of one package stay separate
    // entries and their differing versions do not clash.
    EXPECT_EQ(collect({&numpy, &cased}), "3.11 numpy>=1.20.0 NumPy>=1.24");
}

TEST(CollectPythonDependencies, DependencyConflictIsReportedBeforePythonConflict) {
    py::PythonDependencies a, b;
    a.dependencies.insert("numpy", {"numpy", "1", {}, false});
    a.python_version = py::PythonVersion{3, 11, std::nullopt};
    b.dependencies.insert("scipy", {"scipy", "1", {}, false});
    // scipy is inserted before numpy so that the merge has already added an entry by the time it
    // meets the conflict.
    b.dependencies.insert("numpy", {"numpy", "2", {}, false});
    b.python_version = py::PythonVersion{3, 13, std::nullopt};
    auto merged = a.merge(b);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "Conflicting versions for package numpy: 1 vs 2");
    // The merge changes its target in place and does not roll back, so after a failure the target
    // is partly merged.
    EXPECT_NE(a.dependencies.find("scipy"), nullptr);  // appended before the conflict
}

TEST(RequirementLines, SkipOptionalAndAnyVersion) {
    py::PythonDependencies deps;
    deps.dependencies.insert("scipy", {"scipy", ">=1.7.0", {"sparse", "io"}, false});
    deps.dependencies.insert("requests", {"requests", "*", {}, false});
    deps.dependencies.insert("rich", {"rich", "", {}, false});
    deps.dependencies.insert("extra", {"extra", ">=1", {}, true});
    // Both "*" and an empty version give the bare name. Extras keep their given order inside the
    // brackets, and lines follow insertion order.
    EXPECT_EQ(py::resolver::requirement_lines(deps),
              (std::vector<std::string>{"scipy[sparse,io]>=1.7.0", "requests", "rich"}));
}
