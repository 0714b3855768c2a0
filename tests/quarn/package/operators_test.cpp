/*
 * Checks the `operators` list of a manifest in both directions: what is accepted or refused on
 * reading, and how accepted entries are written. Sections are given as text and a package table is
 * appended by the shared helpers, so each case holds just the operators. Rejections are compared
 * as one "key.path: message" string from read_outcome. Accepted cases go through read_operators
 * and written, and the result is read again to show that writing loses nothing.
 */
#include "manifest_text.hpp"

#include "quarn/package/operators.hpp"

#include <gtest/gtest.h>

using namespace quarn::package;
using quarn::package::test::read_outcome;
using quarn::package::test::read_sections_ok;

namespace {

std::vector<OperatorDecl> read_operators(std::string_view sections) { return read_sections_ok(sections).operators; }

// Skips the writer for an empty list, because write_operators itself would emit `operators = []`;
// the last test calls it directly to pin that text.
std::string written(const std::vector<OperatorDecl>& operators) {
    TomlEmitter doc;
    if (!operators.empty()) write_operators(doc, operators);
    return doc.finish();
}

// The one message for a `source` of the wrong shape, whether it is a number, an array or a map
// holding a non-text value.
constexpr std::string_view kUntaggedOperator = "data did not match any variant of untagged enum OperatorSource";

}  // namespace

TEST(OperatorDecls, RejectWrongShapesWithExactMessages) {
    struct Case {
        std::string_view sections;
        std::string want;
    };
    // The key path stops at `operators` or the field name and carries no element index. When both
    // `kind` and `type_name` are absent, `kind` is the one reported. An unknown field is blamed on
    // the element, a bad value on its own field.
    const Case cases[] = {
        {"operators = []\n", "ok"},
        {"operators = {}\n", "operators: invalid type: map, expected a sequence"},
        {"operators = [\"x\"]\n", "operators: invalid type: string \"x\", expected struct OperatorDecl"},
        {"[[operators]]\nkind = \"HDA\"\ntype_name = \"t\"\ncategory = \"Sop\"\n",
         "operators.kind: unknown variant `HDA`, expected `hda` or `dso`"},
        {"[[operators]]\nkind = \"hda\"\ntype_name = \"t\"\ncategory = \"Sop\"\nversion = \"1\"\n",
         "operators: unknown field `version`, expected one of `kind`, `type_name`, `category`, `label`, "
         "`tab_submenu`, `icon`, `source`"},
        {"[[operators]]\nkind = \"hda\"\ntype_name = \"t\"\n", "operators: missing field `category`"},
        {"[[operators]]\ncategory = \"Sop\"\n", "operators: missing field `kind`"},
        {"[[operators]]\nkind = \"dso\"\ntype_name = 1\ncategory = \"Sop\"\n",
         "operators.type_name: invalid type: integer `1`, expected a string"},
        {"[[operators]]\nkind = \"dso\"\ntype_name = \"\"\ncategory = \"\"\nsource = 3\n",
         "operators.source: " + std::string(kUntaggedOperator)},
        {"[[operators]]\nkind = \"dso\"\ntype_name = \"\"\ncategory = \"\"\nsource = [\"a\"]\n",
         "operators.source: " + std::string(kUntaggedOperator)},
        {"[[operators]]\nkind = \"dso\"\ntype_name = \"\"\ncategory = \"\"\nsource = { linux = \"a\", n = 1 "
         "}\n",
         "operators.source: " + std::string(kUntaggedOperator)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sections);
        EXPECT_EQ(read_outcome(c.sections), c.want);
    }
}

TEST(OperatorDecls, WriteBackNormalisedInFileOrder) {
    struct Case {
        std::string_view sections;
        std::string_view want;
    };
    // Output follows a fixed field order whatever the input order, while the elements keep theirs.
    // In the last case the second operator is positional: seven values fill kind to source, and
    // the trailing 8 and 9 are ignored. Its two empty texts and its empty map are still written,
    // since present and absent differ.
    const Case cases[] = {
        {"operators = []\n", ""},
        {"[[operators]]\ncategory = \"Sop\"\ntype_name = \"acme::wave::1.0\"\nkind = \"hda\"\n",
         "[[operators]]\nkind = \"hda\"\ntype_name = \"acme::wave::1.0\"\ncategory = \"Sop\"\n"},
        // Empty texts are present; a text source stays inside the element.
        {"operators = [{ kind = \"dso\", type_name = \"\", category = \"\", label = \"\", source = "
         "\"dso/x.so\" }]\n",
         "[[operators]]\nkind = \"dso\"\ntype_name = \"\"\ncategory = \"\"\nlabel = \"\"\nsource = "
         "\"dso/x.so\"\n"},
        // A map source becomes a sub-table with sorted keys; an empty one is a bare header.
        {"operators = [{ kind = \"dso\", type_name = \"a\", category = \"Sop\", icon = \"i\", tab_submenu = "
         "\"T\", "
         "source = { macos = \"m\", linux = \"l\" } }, [\"hda\", \"b\", \"Object\", \"B\", \"\", \"\", {}, "
         "8, 9]]\n",
         "[[operators]]\nkind = \"dso\"\ntype_name = \"a\"\ncategory = \"Sop\"\ntab_submenu = \"T\"\nicon = "
         "\"i\"\n\n"
         "[operators.source]\nlinux = \"l\"\nmacos = \"m\"\n\n"
         "[[operators]]\nkind = \"hda\"\ntype_name = \"b\"\ncategory = \"Object\"\nlabel = \"B\"\n"
         "tab_submenu = \"\"\nicon = \"\"\n\n[operators.source]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sections);
        const auto first = read_operators(c.sections);
        const auto text = written(first);
        EXPECT_EQ(text, c.want);
        // Reading the written text must give equal values, so the normalised layout changes form
        // but not meaning.
        EXPECT_EQ(read_operators(text), first);
    }
    // Three positional values are the shortest accepted form; the four remaining fields must then
    // be absent, not empty texts.
    const auto minimal = read_operators("operators = [[\"hda\", \"t\", \"Sop\"]]\n");
    // Stops the test here on a wrong count, because the next line indexes the first element.
    ASSERT_EQ(minimal.size(), 1U);
    EXPECT_FALSE(minimal[0].label || minimal[0].tab_submenu || minimal[0].icon || minimal[0].source);

    TomlEmitter doc;
    write_operators(doc, {});
    EXPECT_EQ(doc.finish(), "operators = []\n");
}
