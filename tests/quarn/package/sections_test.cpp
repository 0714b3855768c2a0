// The dependencies, python_dependencies and runtime tables: which forms they
// accept, the one error each untagged value gives, and their written layout.

#include "quarn/package/manifest.hpp"

#include <gtest/gtest.h>

using namespace quarn::package;

namespace {

// The smallest valid package table. It ends with a newline, so a section can be appended directly.
const std::string kPackage = "[package]\npath = \"acme/tools\"\nname = \"T\"\nversion = \"1\"\n";

// Top-level keys go before the package table, tables after it.
TomlResult<PackageManifest> read(std::string_view sections) {
    // A bare key placed after the `[package]` header would belong to that table, so `dependencies
    // = "x"` goes in front. The text is joined without a separator, so such input must end with a
    // newline of its own.
    if (!sections.starts_with("[")) return manifest::parse_manifest_str(std::string(sections) + kPackage);
    return manifest::parse_manifest_str(kPackage + std::string(sections));
}

// Writes the three sections in a fixed order into one document, leaving the package table out;
// read adds it again when the output is parsed.
std::string write_sections(const PackageManifest& m) {
    TomlEmitter doc;
    DependencySpec::write_field(doc, m.dependencies);
    PythonDependencySpec::write_field(doc, m.python_dependencies);
    ManifestEnvEntry::write_field(doc, m.runtime);
    return doc.finish();
}

}  // namespace

TEST(ManifestSections, FormsUnknownKeysAndUntaggedErrors) {
    using D = DependencySpec;
    const std::string dep_error = "data did not match any variant of untagged enum DependencySpecRepr";
    const std::string py_error = "data did not match any variant of untagged enum PythonDependencySpec";
    const std::string env_error = "data did not match any variant of untagged enum EnvValue";
    struct Case {
        std::string_view toml;
        std::string want;  // an error message, or "ok"
        // Left empty when the outcome alone matters; the loop then skips the call.
        std::function<void(const PackageManifest&)> check = {};
    };
    // Captures the wanted value by copy, because the returned check outlives this call. It looks
    // at the first dependency, which is enough for cases that declare one.
    auto dep_is = [](D want) {
        return [want](const PackageManifest& m) { EXPECT_EQ(m.dependencies.begin()->second, want); };
    };
    // A table with both url and version is a Url, even with path and registry present. A url alone
    // fails: the Url form needs a version, and so does the registry form it falls through to. The
    // misspelt `regsitry` is dropped and leaves no registry. Positional lengths differ: a runtime
    // entry ignores a fourth value, but a branch with a third is refused. The same bad range
    // "!=20" gives its own message under `compat` and the untagged one inside a condition.
    const Case cases[] = {
        // Dependencies: unknown keys are dropped, forms are tried url, path, registry.
        {"[dependencies]\n\"x/y\" = \"\"\n", "ok", dep_is(D{D::Registry{"", {}, false}})},
        {"[dependencies]\nd = { version = \"1\", link = true, regsitry = \"r\" }\n", "ok",
         dep_is(D{D::Registry{"1", {}, false}})},
        {"[dependencies]\nd = { url = \"u\", version = \"1\", path = \"p\", registry = \"r\" }\n", "ok",
         dep_is(D{D::Url{"u", "1", false}})},
        {"[dependencies]\nd = { path = \"p\", version = \"1\", registry = \"r\" }\n", "ok",
         dep_is(D{D::Path{"p", false, false}})},
        {"[dependencies]\nd = { url = \"u\" }\n", dep_error},
        {"[dependencies]\nd = {}\n", dep_error},
        {"[dependencies]\nd = 3\n", dep_error},
        {"[dependencies]\nd = [\"u\", \"1\"]\n", dep_error},
        {"[dependencies]\nd = { version = 1 }\n", dep_error},
        {"[dependencies]\nd = { path = \"p\", optional = \"yes\" }\n", dep_error},
        {"[dependencies]\nd = 2020-01-01\n", dep_error},
        {"dependencies = \"x\"\n", "invalid type: string \"x\", expected a map"},
        // Python dependencies: any table is Detailed unless a known key has the wrong type.
        {"[python_dependencies]\nnumpy = { version = \">=1\", pin = true }\n", "ok",
         [](const auto& m) {
             // The unknown `pin` is dropped, and the two fields not given stay unset.
             EXPECT_EQ(m.python_dependencies.begin()->second,
                       (PythonDependencySpec{PythonDependencySpec::Detailed{">=1", {}, {}}}));
         }},
        {"[python_dependencies]\nnumpy = {}\n", "ok"},
        {"[python_dependencies]\nnumpy = 1\n", py_error},
        {"[python_dependencies]\nnumpy = { extras = \"sparse\" }\n", py_error},
        {"[python_dependencies]\nnumpy = { version = 1 }\n", py_error},
        {"[python_dependencies]\nnumpy = [\">=1\"]\n", py_error},
        // Runtime: the entry rejects unknown keys; a branch drops them; a condition rejects them.
        {"[runtime.A]\nmethod = \"set\"\ndescription = \"x\"\n",
         "unknown field `description`, expected one of `method`, `value`, `required`"},
        {"[runtime.A]\nvalue = \"x\"\n", "missing field `method`"},
        {"[runtime.A]\nmethod = \"Set\"\n", "unknown variant `Set`, expected one of `set`, `prepend`, `append`"},
        {"[runtime]\nA = \"x\"\n", "invalid type: string \"x\", expected struct ManifestEnvEntry"},
        {"[runtime]\nA = []\n", "invalid length 0, expected struct ManifestEnvEntry with 3 elements"},
        {"[runtime]\nA = [\"append\", \"v\", true, \"ignored\"]\n", "ok",
         [](const auto& m) {
             // The first three positional values are method, value and required; "ignored" leaves
             // no trace in the entry.
             EXPECT_EQ(m.runtime.begin()->second, (ManifestEnvEntry{EnvMethod::Append, EnvValue{"v"}, true}));
         }},
        {"[runtime.A]\nmethod = \"set\"\nvalue = [{ set = \"x\", note = 1 }]\n", "ok"},
        {"[runtime.A]\nmethod = \"set\"\nvalue = [[{}, \"x\"]]\n", "ok"},
        {"[runtime.A]\nmethod = \"set\"\nvalue = [{ when = { oss = \"linux\" }, set = \"x\" }]\n", env_error},
        {"[runtime.A]\nmethod = \"set\"\nvalue = [{ when = { os = \"Linux\" }, set = \"x\" }]\n", env_error},
        {"[runtime.A]\nmethod = \"set\"\nvalue = [{ when = { houdini = \"!=20\" }, set = \"x\" }]\n", env_error},
        {"[runtime.A]\nmethod = \"set\"\nvalue = [{ when = {} }]\n", env_error},
        {"[runtime.A]\nmethod = \"set\"\nvalue = [[{}, \"x\", \"extra\"]]\n", env_error},
        {"[runtime.A]\nmethod = \"set\"\nvalue = { set = \"x\" }\n", env_error},
        {"[runtime.A]\nmethod = \"set\"\nvalue = true\n", env_error},
        {"[compat]\nhoudini = \"!=20\"\n", "invalid houdini version requirement: !=20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto m = read(c.toml);
        // Compares the bare message without its key path, so the cases need not repeat where the
        // fault was.
        EXPECT_EQ(m ? "ok" : m.error().message(), c.want);
        // The check runs just on a successful read, as a failed one holds no manifest to look at.
        if (m && c.check) c.check(*m);
    }
}

TEST(ManifestSections, ReadKeepsKeyOrderAndReportsFirstFailingKey) {
    auto m = read(
        "[dependencies]\nzeta = \"1\"\nalpha = \"2\"\n[runtime.Z_VAR]\nmethod = \"set\"\n"
        "[runtime.A_VAR]\nmethod = \"set\"\n[runtime.a_var]\nmethod = \"set\"\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dependencies.begin()->first, "alpha");
    std::vector<std::string> names;
    for (const auto& [k, v] : m->runtime) names.push_back(k);
    // The order is by byte value, so upper-case names come before lower-case ones: "Z_VAR"
    // precedes "a_var".
    EXPECT_EQ(names, (std::vector<std::string>{"A_VAR", "Z_VAR", "a_var"}));

    auto bad = read("[dependencies]\nzeta = 1\nalpha = 2\n");
    ASSERT_FALSE(bad);
    // Both values are wrong, and zeta stands first in the text, yet alpha is reported: values are
    // checked in sorted key order, which keeps the error independent of the file's layout.
    EXPECT_EQ(bad.error().keys(), (std::vector<std::string>{"dependencies", "alpha"}));
}

TEST(ManifestSections, WriteLayoutAndRoundTrip) {
    // Keys are out of order and some are redundant on purpose, so the comparison shows both
    // sorting and dropping: a path dependency loses its version, a url one loses its registry.
    const std::string source =
        "[dependencies]\n"
        "\"z/path\" = { path = \"../p\", version = \"dropped\", link = true }\n"
        "\"a/plain\" = \">=1.0\"\n"
        "\"b/opt\" = { version = \"1\", optional = false }\n"
        "\"c/reg\" = { version = \"^2\", registry = \"main\" }\n"
        "\"d/url\" = { url = \"https://x/a.zip\", version = \"1.0\", registry = \"dropped\" }\n"
        "\"e/optional\" = { version = \"3\", optional = true }\n"
        "[python_dependencies]\n"
        "numpy = \">=1.20.0\"\n"
        "scipy = { version = \">=1.7.0\", extras = [\"sparse\"] }\n"
        "empty = {}\n"
        "flag = { optional = false, extras = [] }\n"
        "[runtime.PATH]\nmethod = \"append\"\nrequired = true\n"
        "value = [{ when = { install_source = \"dev\", os = \"linux\" }, set = \"a\" }, { set = \"b\\\"q\" }]\n"
        "[runtime.EMPTY]\nmethod = \"set\"\nvalue = []\n"
        "[runtime.\"odd name\"]\nmethod = \"prepend\"\nrequired = false\n";
    // Within a section the text forms come first, because after a sub-table header they would fall
    // into that table. `b/opt` shrinks to "1", since a version with a false `optional` says no
    // more than plain text; a registry or a true `optional` keeps the table. Python entries keep
    // an explicit false and an empty list, so `flag` differs from `empty`. A false `required` is
    // left out of runtime entries. An empty value list stays inline, while branches become an
    // array of tables.
    const std::string expected =
        "[dependencies]\n"
        "\"a/plain\" = \">=1.0\"\n"
        "\"b/opt\" = \"1\"\n"
        "\n"
        "[dependencies.\"c/reg\"]\nversion = \"^2\"\nregistry = \"main\"\noptional = false\n"
        "\n"
        "[dependencies.\"d/url\"]\nurl = \"https://x/a.zip\"\nversion = \"1.0\"\noptional = false\n"
        "\n"
        "[dependencies.\"e/optional\"]\nversion = \"3\"\noptional = true\n"
        "\n"
        "[dependencies.\"z/path\"]\npath = \"../p\"\noptional = false\nlink = true\n"
        "\n"
        "[python_dependencies]\nnumpy = \">=1.20.0\"\n"
        "\n"
        "[python_dependencies.empty]\n"
        "\n"
        "[python_dependencies.flag]\noptional = false\nextras = []\n"
        "\n"
        "[python_dependencies.scipy]\nversion = \">=1.7.0\"\nextras = [\"sparse\"]\n"
        "\n"
        "[runtime.EMPTY]\nmethod = \"set\"\nvalue = []\n"
        "\n"
        "[runtime.PATH]\nmethod = \"append\"\nrequired = true\n"
        "\n"
        "[[runtime.PATH.value]]\nset = \"a\"\n"
        "\n"
        "[runtime.PATH.value.when]\nos = \"linux\"\ninstall_source = \"dev\"\n"
        "\n"
        "[[runtime.PATH.value]]\nset = \"b\\\"q\"\n"
        "\n"
        "[runtime.\"odd name\"]\nmethod = \"prepend\"\n";

    auto first = read(source);
    // Must stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(first) << first.error().to_string();
    const auto written = write_sections(*first);
    // Fixes the exact layout; the later comparisons would also pass for another layout that merely
    // reads back the same.
    EXPECT_EQ(written, expected);

    auto second = read(written);
    ASSERT_TRUE(second) << second.error().to_string();
    // Compares the sections one by one, so a failure shows which of them changed on the way
    // through text.
    EXPECT_EQ(second->dependencies, first->dependencies);
    EXPECT_EQ(second->python_dependencies, first->python_dependencies);
    EXPECT_EQ(second->runtime, first->runtime);
    // The second writing must repeat the first, so saving a manifest again causes no further
    // changes.
    EXPECT_EQ(write_sections(*second), written);
}

TEST(ManifestSections, AllTableFormsOmitTheParentHeader) {
    auto m = read("[dependencies]\n\"a/b\" = { path = \"p\" }\n");
    ASSERT_TRUE(m);
    // With no plain text entry the bare `[dependencies]` header would stand empty, so it is
    // omitted. A dependency table states `optional` even when false, but `link` just when true.
    EXPECT_EQ(write_sections(*m), "[dependencies.\"a/b\"]\npath = \"p\"\noptional = false\n");
    // Empty sections write nothing, not even a header.
    EXPECT_EQ(write_sections(PackageManifest{}), "");
}

TEST(ManifestSections, InlineEnvValues) {
    // The fields are set in a different order from the one expected below, which shows that the
    // output order is the writer's own.
    Condition c;
    c.install_source = InstallSource::Registry;
    c.os = OsKey::Macos;
    // The range is dereferenced without a check, so the literal must be one that the parser
    // accepts.
    c.houdini = *HoudiniRange::parse("^20");
    // The second branch has an empty condition and so appears without a `when` key; an empty
    // `when` table is not written.
    const EnvValue v{std::vector<EnvValueBranch>{{c, "x"}, {Condition{}, "y"}}};
    EXPECT_EQ(env_value_inline(v),
              "[{ when = { houdini = \"^20\", os = \"macos\", install_source = \"registry\" }, set = \"x\" }, "
              "{ set = \"y\" }]");
    // A text value becomes one quoted string, and an empty one still shows its quotes.
    EXPECT_EQ(env_value_inline(EnvValue{""}), "\"\"");
}
