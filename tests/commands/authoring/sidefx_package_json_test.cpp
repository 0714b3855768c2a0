// The Houdini package file as SideFX's package store wants it: the version
// and the "enable" clauses rewritten into the store's form, and every rule the
// store checks refused with a message that names the key.

#include "commands/authoring/sidefx_store/package_json.hpp"
#include "quarn/package/houdini_range.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace vo::commands::authoring::sidefx_store;
using nlohmann::json;
using vo::model::ErrorCode;

namespace {

// A file that passes every rule, for slug "tools", with `patch` merged in
// (a null member removes the key).
json package(const json& patch = json::object(), const std::string& slug = "tools") {
    // Used for both hpath and the package variable, so the two agree unless a patch changes one of
    // them.
    const std::string root = "$HOUDINI_PACKAGE_PATH/" + slug;
    json p = {{"name", slug},
              {"hpath", root},
              {"load_package_once", true},
              {"show", true},
              {"env", json::array({{{package_variable(slug), root}}})},
              {"enable", "houdini_version >= '21.0'"},
              {"hpackage", {{"version", "1.0.0"}}}};
    // Follows JSON merge patch: nested objects are merged member by member, while an array or
    // plain value is replaced whole. A patch that gives env as an object therefore replaces the
    // default array instead of adding to it.
    p.merge_patch(patch);
    return p;
}

// "ok" or "<code>: <message>".
template <typename R>
std::string package_json_outcome(const R& r) {
    // Works for any expected-like result whose error is an AppError, whatever its value type, so
    // rewriting and validating share it.
    if (r) return "ok";
    return std::string(vo::model::to_string(r.error().code)) + ": " + r.error().message;
}

}  // namespace

TEST(SidefxPackageJson, RewritesTheVersionIntoTheStoresFormOrRefusesIt) {
    struct Case {
        json version;
        std::string want;  // the rewritten version, or the error
    };
    // Trailing zero segments are dropped while more than two segments remain: 1.2.3.0.0 becomes
    // 1.2.3, but 2.0.0 stops at 2.0, and a lone 3 is not padded. The limit of five applies after
    // that, so 1.2.3.4.5.0 passes with six segments written. A segment may go up to
    // 18446744073709551615, the largest unsigned 64-bit value; one more is an overflow. The number
    // 1.2 is not a string and counts as missing.
    const Case cases[] = {
        {"2.1.0", "2.1"},
        {"2.0.0", "2.0"},
        {"0.0.0", "0.0"},
        {"3", "3"},
        {"1.0", "1.0"},
        {"1.2.3.0.0", "1.2.3"},
        {"1.2.3.4.5.0", "1.2.3.4.5"},
        {"1.2.3.4.5.6", "validation_error: hpackage.version '1.2.3.4.5.6' has more than 5 segments"},
        {"18446744073709551615.1", "18446744073709551615.1"},
        {"18446744073709551616.1", "validation_error: hpackage.version '18446744073709551616.1' segment overflow"},
        {"01.2", "validation_error: hpackage.version '01.2' has a segment with a leading zero"},
        {"1.2-rc1",
         "validation_error: hpackage.version '1.2-rc1' is not a digits-only N(.N)* version — SideFX "
         "hpackage doesn't accept pre-release or build metadata."},
        // The digit check comes before the leading-zero check.
        {"01a",
         "validation_error: hpackage.version '01a' is not a digits-only N(.N)* version — SideFX hpackage "
         "doesn't accept pre-release or build metadata."},
        // Not trimmed.
        {" 1.2",
         "validation_error: hpackage.version ' 1.2' is not a digits-only N(.N)* version — SideFX hpackage "
         "doesn't accept pre-release or build metadata."},
        {"", "validation_error: hpackage.version is empty"},
        {"1..2", "validation_error: hpackage.version '1..2' has an empty segment"},
        {"1.2.", "validation_error: hpackage.version '1.2.' has an empty segment"},
        {1.2, "package_error: tools.json missing 'hpackage.version'"},
        {nullptr, "package_error: tools.json missing 'hpackage.version'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.dump());
        // The null version removes the key through the merge patch, so that case tests an hpackage
        // object without a version.
        json p = package({{"hpackage", {{"version", c.version}}}});
        // A copy from before the call, to show that a refusal does not leave a half-rewritten
        // file.
        const json before = p;
        auto r = rewrite_for_hpackage(p, "tools");
        if (r) {
            // For the refused versions, want holds the error text, so accepting one by mistake
            // fails here as well.
            EXPECT_EQ(p.at("hpackage").at("version"), c.want);
        } else {
            EXPECT_EQ(package_json_outcome(r), c.want);
            EXPECT_EQ(p, before) << "a refused file is left as it was";
        }
    }
    // With the whole hpackage object gone, the message is the same as for a missing version inside
    // it.
    json no_hpackage = package({{"hpackage", nullptr}});
    EXPECT_EQ(package_json_outcome(rewrite_for_hpackage(no_hpackage, "tools")),
              "package_error: tools.json missing 'hpackage.version'");
}

TEST(SidefxPackageJson, CanonicalisesEnableAndRequiresAStrictMinimum) {
    // Shared by all cases without a usable minimum. The escaped \\n is a backslash and an n in the
    // message itself, not a line break.
    const std::string no_minimum =
        "validation_error: tools.json 'enable' must declare a strict minimum Houdini version such as "
        "\"houdini_version >= '21.0'\". Add `[compat]\\nhoudini = \">=21.0\"` to your quarn.toml.";
    // One input and three outcomes: the document after rewriting, the verdict of the validation,
    // and the minimum version read from the clause.
    struct Case {
        json enable;
        json rewritten;
        std::string validation;
        std::optional<std::string> minimum;
    };
    // A lower bound is cut or padded to major.minor: '21' and '21.0.1' both become '21.0'. A
    // string joined with "and" turns into an object with one key per clause, each set to true. A
    // strict > gives no minimum, nor does a true, an array, or a clause whose value is "yes"
    // instead of a boolean. Parentheses around each single clause stay in the keys, and such keys
    // are not recognised as a minimum, unlike the one outer pair, which is removed.
    const Case cases[] = {
        {"houdini_version >= '21'", "houdini_version >= '21.0'", "ok", "21.0"},
        {"houdini_version >= '21' and houdini_os == 'linux'",
         {{"houdini_os == 'linux'", true}, {"houdini_version >= '21.0'", true}},
         "ok",
         "21.0"},
        {"houdini_version >= '21.0.1'", "houdini_version >= '21.0'", "ok", "21.0"},
        {"  houdini_version>='20.5'  ", "houdini_version >= '20.5'", "ok", "20.5"},
        {"houdini_version > '20.5'", "houdini_version > '20.5'", no_minimum, std::nullopt},
        {"houdini_version <= '22.0'", "houdini_version <= '22.0'", no_minimum, std::nullopt},
        {true, true, no_minimum, std::nullopt},
        {json::array({"houdini_version >= '21.0'"}), json::array({"houdini_version >= '21.0'"}), no_minimum,
         std::nullopt},
        // At most 20.5 being false means at least 20.5.
        {{{"houdini_version <= '20.5'", false}}, {{"houdini_version <= '20.5'", false}}, "ok", "20.5"},
        // Keys that become equal collapse; the later key in sorted order wins.
        {{{" houdini_version>='21'", false}, {"houdini_version >= '21.0'", true}},
         {{"houdini_version >= '21.0'", true}},
         "ok",
         "21.0"},
        {{{"houdini_version >= '21.0'", "yes"}}, {{"houdini_version >= '21.0'", "yes"}}, no_minimum, std::nullopt},
        // A range of several clauses as the package file writer lowers it: one outer pair of parentheses.
        {quarn::package::HoudiniRange::parse(">=20.5, <22")->to_enable_expression(),
         {{"houdini_version < '22'", true}, {"houdini_version >= '20.5'", true}},
         "ok",
         "20.5"},
        {"(houdini_version >= '20.5') and (houdini_version < '22.0')",
         {{"(houdini_version >= '20.5')", true}, {"(houdini_version < '22.0')", true}},
         no_minimum,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enable.dump());
        // The default clause is removed first and the case's value assigned directly, so it goes
        // in exactly as written and not through the merge rules.
        json p = package({{"enable", nullptr}});
        p["enable"] = c.enable;
        // Rewriting succeeds even for clauses without a minimum; refusing those is left to the
        // validation.
        ASSERT_TRUE(rewrite_for_hpackage(p, "tools"));
        EXPECT_EQ(p.at("enable"), c.rewritten);
        // Validation and extraction both read p after the rewrite, so they see the canonical keys.
        // Moving either above the rewrite would test the raw input instead.
        EXPECT_EQ(package_json_outcome(validate_hpackage_json(p, "tools")), c.validation);
        EXPECT_EQ(extract_min_houdini_from_enable(&p.at("enable")), c.minimum);
    }
    // Rewriting accepts a file without "enable" and does not invent one.
    json absent = package({{"enable", nullptr}});
    ASSERT_TRUE(rewrite_for_hpackage(absent, "tools"));
    EXPECT_FALSE(absent.contains("enable"));
    // A missing "enable" gets the same message as one without a minimum.
    EXPECT_EQ(package_json_outcome(validate_hpackage_json(absent, "tools")), no_minimum);
}

TEST(SidefxPackageJson, NormalisesOnlyHoudiniVersionClauses) {
    // Spacing is normalised and the version brought to two segments, so '20.5.123' becomes '20.5'.
    // Surrounding white space is trimmed, including the ideographic and no-break spaces. Clauses
    // with >, == or the misspelt => come back unchanged, as do a different letter case, a
    // non-numeric or empty version, and a missing quote. Leading zeros in '021.05' are kept.
    const std::pair<std::string, std::string> cases[] = {
        {"houdini_version>='21'", "houdini_version >= '21.0'"},
        {"houdini_version >= '20.5.123'", "houdini_version >= '20.5'"},
        {"houdini_version <= '19.5'", "houdini_version <= '19.5'"},
        {"houdini_version >= '021.05'", "houdini_version >= '021.05'"},
        {"houdini_version >= '21.0' or houdini_os == 'linux'", "houdini_version >= '21.0'"},
        {"\u3000houdini_version >= '21'\u00a0", "houdini_version >= '21.0'"},
        {"houdini_version > '21'", "houdini_version > '21'"},
        {"houdini_version == '21'", "houdini_version == '21'"},
        {"houdini_version => '21'", "houdini_version => '21'"},
        {"Houdini_version >= '21'", "Houdini_version >= '21'"},
        {"houdini_version >= '21.x'", "houdini_version >= '21.x'"},
        {"houdini_version >= ''", "houdini_version >= ''"},
        {"houdini_version >= '21", "houdini_version >= '21"},
        {"houdini_version >= 21", "houdini_version >= 21"},
        {"houdini_os == 'linux'", "houdini_os == 'linux'"},
    };
    // The clause is printed on failure, since the loop has no trace of its own.
    for (const auto& [clause, want] : cases) EXPECT_EQ(normalize_houdini_version_clause(clause), want) << clause;
}

TEST(SidefxPackageJson, ValidatesTheStoresRules) {
    // The same folder that package() derives for "tools", so patches built from it differ from the
    // default just where intended.
    const std::string root = "$HOUDINI_PACKAGE_PATH/tools";
    struct Case {
        std::string what;
        json file;
        std::string want;
    };
    // The variable may be a plain string or an object with a "value", in a list or directly in
    // env. In a list, an entry of the wrong type or for another variable is passed over, and the
    // search goes on to the right one. The two flags must be the boolean true: the text "true" is
    // refused. If the variable has the wrong value, the message shows it quoted and escaped inside
    // Some(...); if none is found, it shows None.
    const Case cases[] = {
        {"complete", package(), "ok"},
        {"hpath under houdini", package({{"hpath", root + "/houdini"}}), "ok"},
        {"env as an object with a value", package({{"env", {{"PKG_TOOLS", {{"value", root}, {"method", "set"}}}}}}),
         "ok"},
        {"env list, right string after a non-string entry",
         package({{"env", json::array({{{"PKG_TOOLS", 3}}, "x", {{"OTHER", "y"}}, {{"PKG_TOOLS", root}}})}}), "ok"},
        {"not an object", json::array({1}), "validation_error: tools.json is not a JSON object"},
        {"no name", package({{"name", nullptr}}), "validation_error: tools.json is missing a 'name' field"},
        {"name not a string", package({{"name", 1}}), "validation_error: tools.json is missing a 'name' field"},
        {"name differs in case", package({{"name", "Tools"}}),
         "validation_error: tools.json 'name' field is 'Tools', expected 'tools'"},
        {"no hpath", package({{"hpath", nullptr}}), "validation_error: tools.json is missing a 'hpath' field"},
        {"other hpath", package({{"hpath", "$HOUDINI_PATH/tools"}}),
         "validation_error: tools.json 'hpath' must be $HOUDINI_PACKAGE_PATH/tools or "
         "$HOUDINI_PACKAGE_PATH/tools/houdini, got '$HOUDINI_PATH/tools'"},
        {"load_package_once as text", package({{"load_package_once", "true"}}),
         "validation_error: tools.json 'load_package_once' must be true"},
        {"show false", package({{"show", false}}), "validation_error: tools.json 'show' must be true"},
        {"show missing", package({{"show", nullptr}}), "validation_error: tools.json 'show' must be true"},
        {"no package variable", package({{"env", json::array({{{"OTHER", root}}})}}),
         "validation_error: tools.json 'env' must define PKG_TOOLS = '$HOUDINI_PACKAGE_PATH/tools', got None"},
        {"wrong package variable", package({{"env", {{"PKG_TOOLS", "C:\\x \"y\"\n"}}}}),
         "validation_error: tools.json 'env' must define PKG_TOOLS = '$HOUDINI_PACKAGE_PATH/tools', got "
         "Some(\"C:\\\\x \\\"y\\\"\\n\")"},
    };
    // Validated without a rewrite beforehand, which works because the default file already has its
    // clause in the store's form.
    for (const auto& c : cases)
        EXPECT_EQ(package_json_outcome(validate_hpackage_json(c.file, "tools")), c.want) << c.what;

    // A hyphenated slug names its variable with underscores.
    const json hyphen = package(json::object(), "my-tool");
    // The name is PKG_ plus the slug in upper case with hyphens turned into underscores, while the
    // folder path keeps the slug as it is.
    EXPECT_EQ(package_variable("my-tool"), "PKG_MY_TOOL");
    EXPECT_EQ(package_json_outcome(validate_hpackage_json(hyphen, "my-tool")), "ok");
    // Both permitted forms of hpath hold for a hyphenated slug too; the patch moves hpath alone,
    // and the variable still names the package root.
    EXPECT_EQ(package_json_outcome(validate_hpackage_json(
                  package({{"hpath", "$HOUDINI_PACKAGE_PATH/my-tool/houdini"}}, "my-tool"), "my-tool")),
              "ok");
}
