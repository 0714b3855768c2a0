/*
 * Pins down the strict JSON reader from text to typed values, largely by the exact wording of its
 * errors. Text first becomes a Value through parse, which keeps number kinds and duplicate keys;
 * read, read_struct and read_variant then turn a Value into a C++ type or fail with a message. The
 * two steps are separate, so an error from a Value alone carries no place in the text, while
 * read_text and with_position add line and column. Inner and Outer are sample records, each hooked
 * in by a read_json overload.
 */
#include "foundation/json/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace vo::foundation::json {
namespace {

// Flattens the outcome to one string, so a table can list successes as "ok" next to errors with
// their position.
template <typename T>
std::string error_of(std::string_view text) {
    auto r = read_text<T>(text);
    return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonParse, SyntaxErrorsArePositioned) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1}x", "trailing characters at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[\n  01]", "invalid number at line 2 column 4"},
        {"\"a\\q\"", "invalid escape at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"@", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.want);
    }
    EXPECT_EQ(parse(std::string(127, '[') + std::string(127, ']')).has_value(), true);
    EXPECT_EQ(parse(std::string(128, '[') + std::string(128, ']')).error().message, "recursion limit exceeded");
}

TEST(JsonParse, KeepsValuesExactly) {
    auto v = parse(
        R"( {"s":"\u00e9\ud83d\ude00\n","n":-0,"big":18446744073709551616,"neg":-9223372036854775808,"k":1,"k":2} )");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->find("s")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n");
    // An integer has no negative zero, so -0 becomes a Float, which can keep the sign.
    EXPECT_EQ(v->find("n")->kind(), Value::Kind::Float);
    // 2^64 is one past the largest 64-bit unsigned value, so it falls back to Float instead of
    // failing.
    EXPECT_EQ(v->find("big")->kind(), Value::Kind::Float);
    EXPECT_EQ(v->find("neg")->as_int(), INT64_MIN);
    EXPECT_EQ(v->members().size(), 6u);  // both "k" kept
    // find gives the last of the duplicates, the same one to_nlohmann keeps.
    EXPECT_EQ(v->find("k")->as_uint(), 2u);
    EXPECT_EQ(to_nlohmann(*v)["k"], 2);
}

TEST(JsonRead, MismatchMessagesNameWhatWasFound) {
    struct Case {
        std::string_view text;
        std::string_view u16_want;
        std::string_view string_want;
    };
    // A wrong kind is an "invalid type", while an integer that does not fit is an "invalid value":
    // 65535 is the top of u16 and 65536 the first refused. A float is refused for an integer even
    // when it is whole, as 120.0 is.
    const Case cases[] = {
        {"null", "invalid type: null, expected u16", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected u16", "invalid type: boolean `true`, expected a string"},
        {"65535", "ok", "invalid type: integer `65535`, expected a string"},
        {"65536", "invalid value: integer `65536`, expected u16", "invalid type: integer `65536`, expected a string"},
        {"-1", "invalid value: integer `-1`, expected u16", "invalid type: integer `-1`, expected a string"},
        {"1.5", "invalid type: floating point `1.5`, expected u16",
         "invalid type: floating point `1.5`, expected a string"},
        {"120.0", "invalid type: floating point `120.0`, expected u16",
         "invalid type: floating point `120.0`, expected a string"},
        {"1e100", "invalid type: floating point `1e100`, expected u16",
         "invalid type: floating point `1e100`, expected a string"},
        {"1.25e-7", "invalid type: floating point `1.25e-7`, expected u16",
         "invalid type: floating point `1.25e-7`, expected a string"},
        {"0.001", "invalid type: floating point `0.001`, expected u16",
         "invalid type: floating point `0.001`, expected a string"},
        {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected u16)", "ok"},
        {"[1]", "invalid type: sequence, expected u16", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected u16", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        ASSERT_TRUE(v);
        auto n = read<std::uint16_t>(*v);
        EXPECT_EQ(n ? "ok" : n.error().message, c.u16_want);
        auto s = read<std::string>(*v);
        EXPECT_EQ(s ? "ok" : s.error().message, c.string_want);
    }
}

TEST(JsonRead, IntegerRangesPerWidth) {
    EXPECT_EQ(read<std::uint8_t>(Value::uinteger(256)).error().message, "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read<std::int32_t>(Value::uinteger(3000000000)).error().message,
              "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(read<std::int32_t>(Value::integer(-2147483649)).error().message,
              "invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(*read<std::int32_t>(Value::integer(-2147483648)), INT32_MIN);
    EXPECT_EQ(*read<std::uint64_t>(Value::uinteger(UINT64_MAX)), UINT64_MAX);
    EXPECT_EQ(read<std::uint64_t>(Value::integer(-1)).error().message, "invalid value: integer `-1`, expected u64");
    // A double accepts an integer, whereas the next check shows that a bool does not take 1 for
    // true.
    EXPECT_EQ(*read<double>(Value::integer(-3)), -3.0);
    EXPECT_EQ(read<bool>(Value::uinteger(1)).error().message, "invalid type: integer `1`, expected a boolean");
}

struct Inner {
    std::uint32_t n = 0;
};
// Lets read_text and read build an Inner: the overload is picked by the type of `out`, and the
// field is bound to the member it fills.
Result<void> read_json(const Value& v, Inner& out) { return read_struct(v, "Inner", {field("n", out.n)}); }

struct Outer {
    std::string name;
    std::optional<std::string> note;
    std::vector<Inner> inner;
    std::map<std::string, std::string> env;
    bool flag = true;
};
// name must be there and note may be missing; the last three keep their initial values when left
// out. The list order is also the array order, so ["a",null] is complete while ["a"] stops short
// of note.
Result<void> read_json(const Value& v, Outer& out) {
    return read_struct(v, "Outer",
                       {field("name", out.name), field("note", out.note), field_or_default("inner", out.inner),
                        field_or_default("env", out.env), field_or_default("flag", out.flag)});
}

TEST(JsonStruct, ReadsFieldsLikeADerivedRecord) {
    auto full = read_text<Outer>(R"({"note":null,"name":"n","inner":[{"n":1},[2]],"env":{"A":"1","A":"2"},"x":[]})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->name, "n");
    EXPECT_FALSE(full->note);
    ASSERT_EQ(full->inner.size(), 2u);
    EXPECT_EQ(full->inner[1].n, 2u);
    EXPECT_EQ(full->env.at("A"), "2");  // maps keep the later duplicate
    EXPECT_TRUE(full->flag);            // missing defaulted field keeps its value

    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // A wrong number is placed at the character after it: -4 stands in columns 27 and 28 and is
    // reported at 29. A duplicate key is placed at its colon, column 19. Faults come in reading
    // order, so the text whose first name is 1 fails on that type, not on the second name.
    const Case cases[] = {
        {"{}", "missing field `name` at line 1 column 2"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 19"},
        {R"({"name":1,"name":"b"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"({"name":"a","inner":[{"n":-4}]})", "invalid value: integer `-4`, expected u32 at line 1 column 29"},
        {R"({"name":"a","inner":[{}]})", "missing field `n` at line 1 column 24"},
        {R"({"name":"a","env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 25"},
        {R"({"name":"a","env":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
        {"\"x\"", R"(invalid type: string "x", expected struct Outer at line 1 column 3)"},
        {"[\"a\"]", "invalid length 1, expected struct Outer with 5 elements at line 1 column 5"},
        {R"({"name":"a","inner":[[]]})", "invalid length 0, expected struct Inner with 1 element at line 1 column 24"},
        {"[\"a\",null]", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<Outer>(c.text), c.want);
    }
}

TEST(JsonStruct, DeniedUnknownFieldsListTheAcceptedOnes) {
    std::string a, b, c;
    struct Case {
        std::vector<Field> fields;
        std::string_view want;
    };
    // The wording depends on how many fields are accepted: none, one, two joined by "or", or a
    // list after "one of".
    const Case cases[] = {
        {{}, "unknown field `z`, there are no fields"},
        {{field("a", a)}, "unknown field `z`, expected `a`"},
        {{field("a", a), field("b", b)}, "unknown field `z`, expected `a` or `b`"},
        {{field("a", a), field("b", b), field("c", c)}, "unknown field `z`, expected one of `a`, `b`, `c`"},
    };
    const auto v = parse(R"({"z" : 1})");
    for (const auto& cs : cases) {
        // Without kDenyUnknown an unknown key is skipped, as "x" is in the Outer test above.
        auto r = read_struct(*v, "S", cs.fields, kDenyUnknown);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, cs.want);
        // The error comes from a Value, so the source text is passed again to find the place. It
        // must be the same text: column 6 is the colon after "z" and the space.
        EXPECT_EQ(with_position(r.error(), R"({"z" : 1})").position, (Position{1, 6}));
    }
}

TEST(JsonRead, VariantsAndUntaggedHelpers) {
    enum class State { Running, Exited };
    const auto read_state = [](std::string_view text) {
        // The result of parse is dereferenced unchecked, so the texts given here must be valid
        // JSON.
        auto r = read_variant<State>(*parse(text), {{"running", State::Running}, {"exited", State::Exited}});
        return r ? std::string("ok") : r.error().message;
    };
    EXPECT_EQ(read_state("\"exited\""), "ok");
    EXPECT_EQ(read_state("\"gone\""), "unknown variant `gone`, expected `running` or `exited`");
    EXPECT_EQ(read_state("3"), "invalid type: integer `3`, expected string or map");
    EXPECT_EQ(untagged_mismatch(Value::null(), "EnvValue").message,
              "data did not match any variant of untagged enum EnvValue");
    nlohmann::json opaque;
    // A tree as the target takes mixed values with no field list; its keys come out sorted.
    ASSERT_TRUE(read_into(*parse(R"({"b":[1,2.5,null],"a":"x"})"), opaque));
    EXPECT_EQ(opaque.dump(), R"({"a":"x","b":[1,2.5,null]})");
    // A tree has no source text, so to_string gives the message without line and column.
    EXPECT_EQ(read_nlohmann<Inner>(nlohmann::json{{"n", "1"}}).error().to_string(),
              R"(invalid type: string "1", expected u32)");
}

}  // namespace
}  // namespace vo::foundation::json
