/*
 * Pins down the value types under the Python environment code: version parsing, error wording, the
 * root folder, name normalisation, resolved dependency sets and the venv metadata file. Much of
 * this is a stored or visible format, so the tests compare exact text. The pieces build on each
 * other: compile output is normalised into a set, the set and its Python version give a hash, and
 * that hash names the venv folder and is recorded in its metadata.
 */
#include "quarn/core/python/pep503.hpp"
#include "quarn/core/python/python_types.hpp"

#include "foundation/io/app_dirs.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace py = quarn::core::python;

namespace {

// Marks a missing patch in words, so that a table row states outright whether the parser left it
// unset.
std::string render(const std::expected<py::PythonVersion, py::PythonError>& v) {
    if (!v) return v.error().message();
    return v->to_string() + (v->patch ? "" : " (no patch)");
}

}  // namespace

TEST(PythonVersion, ParsesAndRefuses) {
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    const std::string digit = "not a numeric component: invalid digit found in string";
    // A missing minor becomes 0, but a missing patch stays unset. Each component must fit in 8
    // bits, so 255 passes and 256 does not. A leading "+" is accepted, blanks are not trimmed, and
    // a "+" with no digits counts as an empty number. The component count is checked before the
    // digits, which is why "a.b.c.d" is reported as too long and not as non-numeric.
    const Case cases[] = {
        {"3", "3.0 (no patch)"},
        {"3.11", "3.11 (no patch)"},
        {"3.11.0", "3.11.0"},
        {"+3.+11", "3.11 (no patch)"},
        {"3.255", "3.255 (no patch)"},
        {"-3", "Invalid Python version '-3': not a numeric component: invalid digit found in string"},
        {"", "Invalid Python version '': not a numeric component: cannot parse integer from empty string"},
        {"3..1", "Invalid Python version '3..1': not a numeric component: cannot parse integer from empty string"},
        {"3.+", "Invalid Python version '3.+': not a numeric component: cannot parse integer from empty string"},
        {"3.256", "Invalid Python version '3.256': not a numeric component: number too large to fit in target type"},
        {" 3.11", "Invalid Python version ' 3.11': not a numeric component: invalid digit found in string"},
        {"3.11 ", "Invalid Python version '3.11 ': not a numeric component: invalid digit found in string"},
        {"3.x", "Invalid Python version '3.x': not a numeric component: invalid digit found in string"},
        {"3.11.2.1", "Invalid Python version '3.11.2.1': too many version components"},
        {"a.b.c.d", "Invalid Python version 'a.b.c.d': too many version components"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(render(py::PythonVersion::from_str(c.input)), c.want);
    }
    // An unset patch and patch 0 are different versions, and the dependency set hash relies on
    // that difference.
    EXPECT_NE(*py::PythonVersion::from_str("3.11"), *py::PythonVersion::from_str("3.11.0"));
}

TEST(PythonVersion, JsonForms) {
    // Keys may come in any order, unknown keys are ignored and a missing patch reads as unset.
    // Writing is stricter: the patch is always present, as null when unset.
    auto v = vo::foundation::json::read_text<py::PythonVersion>(R"({"minor": 11, "major": 3, "extra": true})");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, (py::PythonVersion{3, 11, std::nullopt}));
    nlohmann::ordered_json out;
    to_json(out, *v);
    EXPECT_EQ(out.dump(), R"({"major":3,"minor":11,"patch":null})");

    // The array form is positional and takes exactly three elements; "[3, 11]" below is refused
    // even though the object form may omit the patch.
    EXPECT_EQ((vo::foundation::json::read_text<py::PythonVersion>("[3, 13, 2]").value()),
              (py::PythonVersion{3, 13, 2}));
    struct Bad {
        std::string_view text;
        std::string_view want;
    };
    // A repeated key is an error and does not silently take the last value, and 256 is refused
    // because the fields are 8 bits wide.
    const Bad bad[] = {
        {R"({"major": 3})", "missing field `minor`"},
        {R"({"major": 3, "minor": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"major": 3, "major": 3, "minor": 1})", "duplicate field `major`"},
        {"[3, 11]", "invalid length 2, expected struct PythonVersion with 3 elements"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        auto r = vo::foundation::json::read_text<py::PythonVersion>(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.want);
    }
}

TEST(PythonError, MessagesPrintOnlyTheirOwnWords) {
    using namespace py::error_case;
    struct Case {
        py::PythonError error;
        std::string_view message;
    };
    // Where an error has an underlying cause, such as "timed out" or "EOF while parsing", the
    // message leaves it out. Callers that want it use cause() or chain().
    const Case cases[] = {
        {py::PythonError::io("create directory", "/h/.quarn/tools", std::make_error_code(std::errc::permission_denied)),
         "failed to create directory /h/.quarn/tools"},
        {HomeDirNotFound{},
         "Could not locate the user's home directory ($HOME). QUARN stores its tools, caches, and venvs under "
         "~/.quarn \u2014 set the variable or run from a shell where it is available."},
        {UvDownload{"https://x/uv.tar.gz", "timed out"}, "Failed to download UV from https://x/uv.tar.gz"},
        {UvDownloadStatus{"https://x/uv.tar.gz", 404},
         "Failed to download UV: HTTP 404 Not Found from https://x/uv.tar.gz"},
        {UvBinaryMissing{"/h/.quarn/tools/uv"}, "UV binary not found after extraction at /h/.quarn/tools/uv"},
        {UnsupportedHoudiniVersion{"19.5"},
         "No Python version mapping for Houdini 19.5; supported versions are 20.5+, 21, 22. Houdini 19.x (Python "
         "3.7) and 20.0\u201320.4 (Python 3.9) are past EOL."},
        {HoudiniVersionParse{"abc"},
         "Could not parse Houdini version 'abc': expected a numeric major version (e.g. '21' or '20.5')"},
        {RequirementsFile{"write", "No space left on device"}, "Failed to write temporary requirements file"},
        {VenvVerification{"/v/lib/python3.11/site-packages"},
         "uv reported success but /v/lib/python3.11/site-packages is missing the installed packages"},
        {MetadataParse{"/v/metadata.json", "EOF while parsing"}, "Failed to parse venv metadata at /v/metadata.json"},
        {TaskJoin{"panicked"}, "Background task failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        EXPECT_EQ(c.error.message(), c.message);
    }
    // chain() joins the message and its cause with ": ". These two checks pick rows by index, so
    // the first and third rows must keep their places in the table.
    EXPECT_EQ(cases[0].error.chain(), "failed to create directory /h/.quarn/tools: Permission denied");
    EXPECT_EQ(cases[2].error.cause(), "timed out");
}

TEST(PythonError, UvContextRewordsOnlyUvFailures) {
    py::PythonError uv = py::error_case::UvCommand{"UV command `uv pip compile r.txt` failed", "boom"};
    // The context and the stderr text replace the whole command message, so the "uv pip compile
    // r.txt" part disappears.
    EXPECT_EQ(std::move(uv).uv_context("Failed to resolve script requirements").message(),
              "Failed to resolve script requirements: boom");
    // This error did not come from a uv command, so the context is dropped and the message stays
    // as it was.
    py::PythonError join = py::error_case::TaskJoin{"lost"};
    EXPECT_EQ(std::move(join).uv_context("Failed to resolve script requirements").message(), "Background task failed");
}

TEST(QuarnRoot, FollowsHomeAsSet) {
    vo::test::TempHome home;
    // The value is used as given, with ".quarn" appended.
    home.set_env("HOME", "/Users/a");
    EXPECT_EQ(py::quarn_root().value(), std::filesystem::path("/Users/a/.quarn"));
    // Without one, the account's home folder, as for the rest of the application.
    const auto account = vo::foundation::paths::account_home();
    ASSERT_TRUE(account);
    for (auto unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        home.set_env("HOME", unset);
        EXPECT_EQ(py::quarn_root().value(), *account / ".quarn");
    }
}

TEST(Pep503, NormalisesSeparatorsAndAsciiCase) {
    // Each "." and "-" becomes "_" one for one, and runs are not collapsed: "a--b" keeps two
    // underscores. Only ASCII letters are lowered, so the "Ä" stays, and a blank is left alone.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Foo.Bar-baz", "foo_bar_baz"}, {"a--b", "a__b"}, {"already_ok", "already_ok"}, {"ÄBC", "Äbc"}, {"a b", "a b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(py::pep503::normalize(in), want) << in;
}

TEST(ResolvedDependencySet, ReadsPipCompileOutput) {
    const auto v311 = py::PythonVersion{3, 11, std::nullopt};
    // Covers the awkward lines: comments, CRLF endings, an extras suffix, a line without "==", a
    // repeated package, a byte that is not UTF-8 and a last line with no newline.
    const std::string output =
        "# This file was autogenerated by uv via the following command:\n"
        "#    uv pip compile req.txt --python-version 3.11\r\n"
        "numpy==1.26.4\n"
        "    # via -r req.txt\n"
        "Foo.Bar-baz==2.0\n"
        "requests[socks]==2.32.3\n"
        "a==1.0==2\n"
        "no-pin>=1\n"
        "\n"
        "numpy==1.26.5\r\n"
        "bad\xff==1";
    auto set = py::ResolvedDependencySet::from_pip_compile_output(output, v311);
    // The split is at the first "==", so "a==1.0==2" gives version "1.0==2". Extras are cut from
    // the name, the later numpy pin wins over the earlier one, and the bad byte becomes U+FFFD.
    // The line with ">=" is skipped without an error.
    EXPECT_EQ(set.packages, (std::map<std::string, std::string>{{"a", "1.0==2"},
                                                                {"bad\xef\xbf\xbd", "1"},
                                                                {"foo_bar_baz", "2.0"},
                                                                {"numpy", "1.26.5"},
                                                                {"requests", "2.32.3"}}));
    EXPECT_EQ(set.python_version, v311);
}

TEST(ResolvedDependencySet, HashNamesTheSet) {
    const auto v311 = py::PythonVersion{3, 11, std::nullopt};
    // The exact values matter because venv folders are named by them; if the hash changed,
    // existing folders would no longer be found.
    EXPECT_EQ(py::ResolvedDependencySet::from_pip_compile_output("", v311).hash(), "e50c037506a2ef36");
    EXPECT_EQ((py::ResolvedDependencySet{{{"numpy", "1.26.4"}}, v311}.hash()), "4110ea043a6cfabf");
    // The patch is part of the identity.
    EXPECT_NE((py::ResolvedDependencySet{{}, {3, 11, 0}}.hash()), "e50c037506a2ef36");
}

TEST(VenvMetadata, FileFormatRoundTrips) {
    py::ResolvedDependencySet set;
    set.packages["numpy"] = "1.26.4";
    set.python_version = {3, 11, std::nullopt};
    auto meta = py::VenvMetadata::make("4110ea043a6cfabf", set, "/h/.quarn/venvs/4110ea043a6cfabf");
    // Sets a time below zero to show that it is written as 0, and fixes the time fields so that
    // the text can be compared exactly.
    meta.created_at = -5;
    meta.last_used.reset();
    meta.used_by_packages = {"acme/tools@1.0.0"};
    auto text = meta.to_file_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"({
  "hash": "4110ea043a6cfabf",
  "dependency_set": {
    "packages": {
      "numpy": "1.26.4"
    },
    "python_version": {
      "major": 3,
      "minor": 11,
      "patch": null
    }
  },
  "created_at": 0,
  "last_used": null,
  "used_by_packages": [
    "acme/tools@1.0.0"
  ],
  "path": "/h/.quarn/venvs/4110ea043a6cfabf"
})");
    auto back = py::VenvMetadata::parse(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    // The file held 0 and not -5, so the expected value is adjusted before the comparison.
    meta.created_at = 0;
    EXPECT_EQ(*back, meta);

    // A path that is not valid UTF-8 cannot be put in JSON, so writing reports an error and does
    // not alter the path.
    meta.path = "/h/\xff";
    EXPECT_FALSE(meta.to_file_text());
}

TEST(VenvMetadata, ReadingIsStrictAboutRequiredKeysOnly) {
    // Holds every required key except path, which the cases add, leave out or spoil. The Python
    // version is in array form, so that form is also covered when nested.
    const std::string base =
        R"("hash": "h", "dependency_set": {"packages": {}, "python_version": [3, 11, null]}, "created_at": 1, "used_by_packages": [])";
    struct Case {
        std::string text;
        std::string_view want;  // empty: reads
    };
    // Unknown keys are ignored and last_used may be missing or null. A missing path, a repeated
    // key and a wrong type are refused. An array is taken as the positional form, so "[]" fails on
    // its length and not on its type.
    const Case cases[] = {
        {"{" + base + R"(, "path": "/v", "extra": 1})", ""},
        {"{" + base + R"(, "path": "/v", "last_used": null})", ""},
        {"{" + base + "}", "missing field `path`"},
        {"{" + base + R"(, "path": "/v", "hash": "x"})", "duplicate field `hash`"},
        {"{" + base + R"(, "path": 5})", "invalid type: integer `5`, expected a string"},
        {"[]", "invalid length 0, expected struct VenvMetadata with 6 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = py::VenvMetadata::parse(c.text);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.want);
        }
    }
}
