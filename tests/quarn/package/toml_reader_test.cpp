#include "quarn/package/toml_reader.hpp"
#include "quarn/package/toml_emit.hpp"

#include <gtest/gtest.h>

using namespace quarn::package;

namespace {

const TomlValue& value_of(const TomlDocument& doc, std::string_view key) { return *doc.root.find(key); }

}  // namespace

TEST(TomlReader, DescribesValuesAsTheMessagesName) {
    auto doc = parse_toml(
        "a = \"q\\\"\\t\\u0001\u00e9\"\nb = -3\nc = 1e3\nd = 0.1\ne = false\nf = [1]\ng = {}\n"
        "h = 1979-05-27\ni = 07:32:00.5\nj = 1979-05-27T00:32:00-07:00\nk = inf\n");
    ASSERT_TRUE(doc) << doc.error().to_string();
    struct Case {
        std::string_view key;
        std::string_view want;
    };
    const Case cases[] = {
        {"a", "string \"q\\\"\\t\\u{1}\u00e9\""},
        {"b", "integer `-3`"},
        {"c", "floating point `1000.0`"},
        {"d", "floating point `0.1`"},
        {"e", "boolean `false`"},
        {"f", "sequence"},
        {"g", "map"},
        {"h", "map"},
        {"k", "floating point `inf`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(describe_unexpected(value_of(*doc, c.key)), c.want);
    }
    // A date-time reads as a one-entry map holding its text.
    EXPECT_EQ(value_of(*doc, "i").entries.at(0).value.text, "07:32:00.5");
    EXPECT_EQ(value_of(*doc, "j").entries.at(0).key, "$__toml_private_datetime");
    EXPECT_EQ(value_of(*doc, "j").text, "1979-05-27T00:32:00-07:00");
}

TEST(TomlReader, KeysComeInByteOrder) {
    auto doc = parse_toml("b = 1\nB = 2\na_b = 3\na = 4\n\"\u00e9\" = 5\n");
    ASSERT_TRUE(doc);
    std::vector<std::string> keys;
    for (const auto& e : doc->root.entries) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a_b", "b", "\u00e9"}));
}

TEST(TomlReader, RecordRules) {
    static constexpr RecordField kFields[] = {{"name", true}, {"url", true}, {"opt"}};
    struct Case {
        std::string_view doc;
        RecordShape shape;
        std::string_view want;  // message, or "ok"
    };
    const RecordShape strict{"struct R", kFields, UnknownKeys::Reject, Positional::IgnoreExtra};
    const RecordShape lax{"struct R", kFields, UnknownKeys::Ignore, Positional::RejectExtra};
    const RecordShape no_seq{"struct R", kFields, UnknownKeys::Reject, Positional::None};
    const Case cases[] = {
        {"v = { name = \"a\", url = \"b\" }", strict, "ok"},
        {"v = { zz = 1, name = 2 }", strict, "invalid type: integer `2`, expected a string"},
        {"v = { name = 2, aa = 1 }", strict, "unknown field `aa`, expected one of `name`, `url`, `opt`"},
        {"v = { aa = 1 }", lax, "missing field `name`"},
        {"v = { url = \"u\" }", strict, "missing field `name`"},
        {"v = [\"a\", \"b\", true, 4]", strict, "ok"},
        {"v = [\"a\", \"b\", true, 4]", lax, "invalid length 4, expected 3 elements in sequence"},
        {"v = [\"a\"]", strict, "invalid length 1, expected struct R with 3 elements"},
        {"v = [\"a\", \"b\"]", no_seq, "invalid type: sequence, expected struct R"},
        {"v = 1", strict, "invalid type: integer `1`, expected struct R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto doc = parse_toml(c.doc);
        ASSERT_TRUE(doc);
        auto r =
            read_record(value_of(*doc, "v"), c.shape, [](std::size_t field, const TomlValue& v) -> TomlResult<void> {
                if (field == 2) return discard(read_bool(v));
                return discard(read_string(v));
            });
        EXPECT_EQ(r ? "ok" : r.error().message(), c.want);
    }
}

TEST(TomlReader, ErrorLayoutShowsLineOrKeyPath) {
    auto doc = parse_toml("[a]\nb = { c = [\"x\", 7] }\n");
    ASSERT_TRUE(doc);
    const auto& a = value_of(*doc, "a");
    auto err = read_map(a, [](const std::string&, const TomlValue& v) -> TomlResult<void> {
                   return read_map(v, [](const std::string&, const TomlValue& c) -> TomlResult<void> {
                       return discard(read_string_seq(c));
                   });
               }).error();
    err.add_key("a");
    EXPECT_EQ(err.to_string(), "invalid type: integer `7`, expected a string\nin `a.b.c`\n");
    EXPECT_EQ(doc->attach(err).to_string(),
              "TOML parse error at line 2, column 17\n"
              "  |\n"
              "2 | b = { c = [\"x\", 7] }\n"
              "  |                 ^\n"
              "invalid type: integer `7`, expected a string\n");
}

TEST(TomlReader, UnitVariants) {
    static constexpr std::string_view kNames[] = {"api", "git"};
    struct Case {
        std::string_view doc;
        std::string_view want;
    };
    const Case cases[] = {
        {"v = \"git\"", "1"},
        {"v = { api = {} }", "0"},
        {"v = { git = [] }", "1"},
        {"v = \"Git\"", "unknown variant `Git`, expected `api` or `git`"},
        {"v = {}", "wanted exactly 1 element, found 0 elements"},
        {"v = { api = {}, git = {} }", "wanted exactly 1 element, more than 1 element"},
        {"v = { api = 1 }", "expected table, found integer"},
        {"v = { api = [1] }", "expected empty array"},
        {"v = 3", "wanted string or table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto doc = parse_toml(c.doc);
        ASSERT_TRUE(doc);
        auto r = read_unit_variant(value_of(*doc, "v"), kNames);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want);
    }
}

TEST(TomlEmitter, QuotesKeysAndEscapesStrings) {
    EXPECT_EQ(toml_key("bare-key_1"), "bare-key_1");
    EXPECT_EQ(toml_key("acme/tools"), "\"acme/tools\"");
    EXPECT_EQ(toml_key(""), "\"\"");
    EXPECT_EQ(toml_string("a\"b\\c\n[x]\x01\x7f\xff"), "\"a\\\"b\\\\c\\n[x]\\u0001\\u007F\xEF\xBF\xBD\"");

    TomlEmitter doc;
    const auto parent = doc.begin_table({"deps"});
    doc.begin_table({"deps", "x\ny = 1"});
    const auto only_children = doc.begin_table({"other"});
    (void)only_children;
    doc.add_line(doc.begin_table({"other", "leaf"}), "k", toml_array(toml_strings({"a", "b"})));
    doc.add_line(parent, "late", toml_bool(true));
    const std::string text = doc.finish();
    EXPECT_EQ(text, "[deps]\nlate = true\n\n[deps.\"x\\ny = 1\"]\n\n[other.leaf]\nk = [\n    \"a\",\n    \"b\",\n]\n");
    // Whatever the keys and strings hold, the text reads back to them.
    auto back = parse_toml(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(value_of(*back, "deps").find("x\ny = 1"));
}

// Every way of nesting deeper than the limit is refused with a position
// before toml++ or the conversion recurse; 20,000 levels would otherwise
// overflow the stack.
TEST(TomlReader, RefusesNestingPastTheLimit) {
    auto repeat = [](std::string_view piece, std::size_t n, std::string_view sep = "") {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += std::string(i ? sep : "") + std::string(piece);
        return out;
    };
    const std::string kDeep = "nesting is deeper than 128 levels of tables, arrays and dotted keys";
    struct Case {
        std::string doc;
        bool refused;
    };
    const std::vector<Case> cases = {
        {repeat("a", 20'000, ".") + " = 1\n", true},
        {"[" + repeat("t", 20'000, ".") + "]\n", true},
        {"[[" + repeat("t", 20'000, ".") + "]]\n", true},
        {"x = " + repeat("[", 20'000) + "\n", true},
        {"x = " + repeat("{ a = ", 20'000) + "\n", true},
        {"x = { " + repeat("a", 20'000, ".") + " = 1 }\n", true},
        // Depths add up: a header, then a dotted key, then arrays.
        {"[" + repeat("t", 100, ".") + "]\n" + repeat("k", 20, ".") + " = " + repeat("[", 10) + repeat("]", 10) + "\n",
         true},
        // At the limit, with quoted dots, strings and comments that look like nesting.
        {"[" + repeat("t", 128, ".") + "]\nx = 1\n", false},
        {repeat("a", 129, ".") + " = 1\n", false},
        {repeat("a", 130, ".") + " = 1\n", true},
        {"x = " + repeat("[", 128) + repeat("]", 128) + "\n", false},
        {"x = " + repeat("[", 129) + repeat("]", 129) + "\n", true},
        {"[" + repeat("t", 127, ".") + "]\nx = { y = 1 }\n", false},
        {"[" + repeat("t", 127, ".") + "]\nx = { y = [] }\n", true},
        {"[" + repeat("\"t.t\"", 128, ".") + "]\n", false},
        {"s = \"" + repeat("[", 200) + "\"\nm = '''\n" + repeat("{", 200) + "'''\n# " + repeat("[", 200) + "\n", false},
        // Siblings do not add up.
        {"x = [\n" + repeat("  [1, { a.b = [2] }],\n", 300) + "]\n" + repeat("[[t.u]]\nk.v = [1]\n", 300), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc.substr(0, 60));
        auto doc = parse_toml(c.doc);
        if (!c.refused) {
            EXPECT_TRUE(doc) << doc.error().to_string();
            continue;
        }
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message(), kDeep);
        EXPECT_TRUE(doc.error().to_string().starts_with("TOML parse error at line ")) << doc.error().to_string();
    }
    auto deep = parse_toml("a = 1\n[" + repeat("t", 129, ".") + "]\n");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().span()->begin, (TomlPos{2, 257}));  // the dot opening level 129
}

// Files written by tools that use TOML 1.1 read as well as TOML 1.0 ones.
TEST(TomlReader, ReadsTomlOneDotOne) {
    auto one_zero = parse_toml("t = { a = 1, b = \"\\u001B\\u00e9\" }\nwhen = 07:32:00\n");
    auto one_one = parse_toml("t = {\n  a = 1, # one\n  b = \"\\e\\xe9\",\n}\nwhen = 07:32\n");
    ASSERT_TRUE(one_zero) << one_zero.error().to_string();
    ASSERT_TRUE(one_one) << one_one.error().to_string();
    EXPECT_EQ(one_one->root, one_zero->root);
    EXPECT_EQ(one_one->root.find("t")->find("b")->text, "\x1B\u00e9");
}

// Non-ASCII bare keys read as TOML 1.1 has them, including the letters toml++
// would look up in its faulty blank table (é, и, α, U+2C60, U+FB30), which it
// never sees; keys and texts come back as written.
TEST(TomlReader, NonAsciiBareKeysReadAsWritten) {
    auto doc = parse_toml(
        "caf\u00e9 = 1\n\u0438\u043c\u044f = 2\n\u03b1 = 3\n\u4e2d = 4\n"
        "[t\u2c60]\n\ufb30.k\u00e9 = \"\u00e9\u00d7\"\n");
    ASSERT_TRUE(doc) << doc.error().to_string();
    std::vector<std::string> keys;
    for (const auto& e : doc->root.entries) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"caf\u00e9", "t\u2c60", "\u03b1", "\u0438\u043c\u044f", "\u4e2d"}));
    EXPECT_EQ(doc->root.find("\u03b1")->integer, 3);
    const auto* inner = doc->root.find("t\u2c60")->find("\ufb30");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->find("k\u00e9")->text, "\u00e9\u00d7");
    EXPECT_EQ(inner->find("k\u00e9")->span, (TomlSpan{{6, 8}, {6, 12}}));

    // A character that is no bare-key character (U+00D7) is refused where a key goes.
    auto times = parse_toml("a\u00d7 = 1\n");
    ASSERT_FALSE(times);
    EXPECT_NE(times.error().message().find("\u00d7"), std::string::npos) << times.error().message();
}

TEST(TomlReader, CharactersThatWouldMisleadTheParserAreKeptAwayFromIt) {
    // U+00E9, U+2C60 and U+FB30 (bare-key characters) and U+00D7 (not one).
    for (const std::string& c : std::vector<std::string>{"\xC3\xA9", "\xE2\xB1\xA0", "\xEF\xAC\xB0", "\xC3\x97"}) {
        SCOPED_TRACE(c);
        // toml++ meets them where it looks for the end of a value, after a
        // backslash and between tokens; each is refused, and its message shows
        // the character itself.
        for (const std::string& bad : {c, "a = 1" + c + "\n", "a = 1\"" + c + "\"\n", "a = 1979-05-27" + c + "\n",
                                       "a = [1," + c + "]\n", "a = \"\"\"x\\" + c + "\"\"\"\n", "a = true" + c}) {
            auto doc = parse_toml(bad);
            ASSERT_FALSE(doc) << bad;
            EXPECT_EQ(doc.error().message().find("\xF3"), std::string::npos) << doc.error().message();
            EXPECT_EQ(doc.error().message().find("\xF4"), std::string::npos) << doc.error().message();
            EXPECT_EQ(doc.error().message().find("\\U000"), std::string::npos) << doc.error().message();
        }
        auto escape = parse_toml("a = \"\"\"x\\" + c + "\"\"\"\n");
        EXPECT_TRUE(escape.error().message().ends_with("unknown escape sequence '\\" + c + "'"))
            << escape.error().message();

        // In strings and comments they are ordinary text, also right after a line-ending backslash.
        auto doc = parse_toml("# " + c + "\na = \"" + c + "\"\nb = '" + c + "'\nc = \"\"\"x \\\n   " + c +
                              "y\"\"\"\nd = '''" + c + "'''\n\"" + c + "\" = 1\n");
        ASSERT_TRUE(doc) << doc.error().to_string();
        EXPECT_EQ(doc->root.find("a")->text, c);
        EXPECT_EQ(doc->root.find("b")->text, c);
        EXPECT_EQ(doc->root.find("c")->text, "x " + c + "y");
        EXPECT_EQ(doc->root.find("d")->text, c);
        EXPECT_EQ(doc->root.find(c)->integer, 1);
    }
    // A document that already names the planes the stand-ins come from still
    // reads exactly: those characters stay what they are.
    auto planes = parse_toml("\u00e9 = \"\\U000D00E9\U000C00E9\"\nx = \"\U000F00D7\u00d7\"\n");
    ASSERT_TRUE(planes) << planes.error().to_string();
    EXPECT_EQ(planes->root.find("\u00e9")->text, "\U000D00E9\U000C00E9");
    EXPECT_EQ(planes->root.find("x")->text, "\U000F00D7\u00d7");
    // Blanks and other characters outside those ranges go to the parser as before.
    EXPECT_TRUE(parse_toml("\xE4\xB8\xAD = 1\n"));
    EXPECT_FALSE(parse_toml("a = 1\xC2\xA0\n"));
}

// A document whose characters need stand-ins fails exactly as its twin with
// another two-byte letter that toml++ reads as it stands (U+0561 for U+00E9):
// same cause, same position, same text, also where toml++ meets broken UTF-8
// in the block it decodes before a syntax fault, and where it cuts a long
// message inside a character.
TEST(TomlReader, ErrorsAreThoseOfTheDocumentAsWritten) {
    const std::string e_acute = "\xC3\xA9";
    const std::string ayb = "\xD5\xA1";
    const auto swap = [](std::string text, char from_lead, char from_tail, char to_lead, char to_tail) {
        for (char& c : text) {
            if (c == from_lead) c = to_lead;
            else if (c == from_tail) c = to_tail;
        }
        return text;
    };
    std::string long_key;
    for (int i = 0; i < 300; ++i) long_key += e_acute;
    const std::string cases[] = {
        "a = \"" + e_acute + e_acute + e_acute + e_acute + "\"\nb = ?\nc = \"x\xFF\"\n",
        "a = \"" + e_acute + "\"\nb = \"x\xC3",
        "a = \"\xE2\x82" + e_acute + "\"\n",
        e_acute + " = \"\xC0\xAF\"\n",
        long_key + " = 1\n" + long_key + " = 2\n",
    };
    for (const auto& doc : cases) {
        SCOPED_TRACE(doc.substr(0, 40));
        auto got = parse_toml(doc);
        auto twin = parse_toml(swap(doc, '\xC3', '\xA9', '\xD5', '\xA1'));
        ASSERT_FALSE(got);
        ASSERT_FALSE(twin);
        EXPECT_EQ(got.error().span(), twin.error().span());
        EXPECT_EQ(got.error().to_string(), swap(twin.error().to_string(), '\xD5', '\xA1', '\xC3', '\xA9'));
    }
}
