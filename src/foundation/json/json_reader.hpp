#pragma once
// Strict reading of JSON records, with the messages that users, logs and the
// web UI already know from the service side:
//   "missing field `x`", "duplicate field `x`",
//   "unknown field `x`, expected one of `a`, `b`, `c`",
//   "invalid type: string \"abc\", expected u16", "invalid type: null, expected a string",
//   "invalid value: integer `-1`, expected u16",
//   "invalid length 2, expected struct PublishBlocker with 3 elements",
//   "data did not match any variant of untagged enum X".
// Every record reader in the program goes through this layer so the texts agree.
//
// How to read a record
// --------------------
//   struct Team { std::string slug; std::optional<std::string> name; std::uint32_t size = 0; };
//
//   // Found by argument-dependent lookup: define it in Team's namespace.
//   json::Result<void> read_json(const json::Value& v, Team& out) {
//       return json::read_struct(v, "Team", {
//           json::field("slug", out.slug),             // required: "missing field `slug`"
//           json::field("name", out.name),             // std::optional: may be missing or null
//           json::field_or_default("size", out.size),  // missing keeps the value already there
//       });                                            // add json::kDenyUnknown to refuse other keys
//   }
//
//   json::Result<Team> t = json::read_text<Team>(body);        // parse + read, positioned errors
//   json::Result<Team> t = json::read<Team>(value);            // from an already parsed Value
//   json::Result<Team> t = json::read_nlohmann<Team>(j);       // from an nlohmann tree
//   if (!t) log(t.error().to_string());                        // "missing field `slug` at line 1 column 2"
//
// A struct reads like a derived serde struct: an object is walked in document
// order (first failure wins: a wrongly typed value, a key given twice, an unknown
// key when denied), then missing required fields are reported in declaration
// order; an array is read positionally (one element per declared field, too few
// gives "invalid length N, expected struct X with M elements" ("with 1 element"
// for a one-field struct), too many gives
// "invalid length N, expected fewer elements in array"). Any other value gives
// "invalid type: …, expected struct X".
//
// Built-in value types: std::string ("a string"), bool ("a boolean"), every
// integer type ("u8" … "u64", "i8" … "i64", range-checked), double ("f64"),
// float ("f32"), std::optional<T> (null reads as empty), std::vector<T>
// ("a sequence"), std::map<std::string, T> ("a map", a later duplicate key
// wins, as for any map), json::Value (a copy) and nlohmann::json (opaque, never
// fails; include <nlohmann/json.hpp> where you instantiate it). Anything else
// needs its own `read_json(const Value&, T&)`, or a field list (fields.hpp).
//
// Other shapes: `read_variant` for a string naming one of a closed set (unit
// enums); `custom_field` for a field with rules of its own; for a value of
// several forms, try each reader in order and on failure of all return
// `untagged_mismatch(v, "Name")`. Build further messages with `invalid_type`,
// `invalid_value`, `invalid_length`, `unknown_variant` and `custom`, so they
// carry the right position.
//
// Duplicate keys: the parser keeps every key of every object in document
// order, so struct fields given twice are reported; maps keep the last value.
//
// Positions: `Error::message` is the plain text; `Error::to_string()` appends
// " at line L column C" when the error came from text (read_text / parse).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vo::foundation::json {

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

struct Position {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in bytes
    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    std::string message;
    std::optional<Position> position;
    // Where in the source text the failure was seen; filled in as `position`
    // by the text entry points. Custom readers leave it to the helpers below.
    std::size_t offset = kNoOffset;

    // The message, followed by " at line L column C" when positioned.
    [[nodiscard]] std::string to_string() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// One parsed JSON value. Objects keep every key in document order, duplicates
// included; integers are unsigned when non-negative, signed when negative and
// floating point when written with a fraction or exponent or out of 64-bit range.
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
    struct Member;

    Value() = default;
    static Value null() { return Value{}; }
    static Value boolean(bool b);
    static Value uinteger(std::uint64_t n);
    static Value integer(std::int64_t n);  // stored as UInt when non-negative
    static Value floating(double d);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
    [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

    // Accessors; each requires the matching kind.
    [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
    [[nodiscard]] std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
    [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
    [[nodiscard]] double as_float() const { return std::get<double>(data_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
    [[nodiscard]] const std::vector<Value>& items() const { return std::get<std::vector<Value>>(data_); }
    [[nodiscard]] const std::vector<Member>& members() const { return std::get<std::vector<Member>>(data_); }

    // The value of the last occurrence of `key` in an object; null for other kinds.
    [[nodiscard]] const Value* find(std::string_view key) const;

    // Byte offsets in the parsed text: first byte, and one past the last byte.
    // kNoOffset for values that were not parsed from text.
    std::size_t begin = kNoOffset;
    std::size_t end = kNoOffset;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, std::vector<Value>,
                 std::vector<Member>>
        data_;
};

struct Value::Member {
    std::string key;
    Value value;
    // Offset just after the key and any white space that follows it.
    std::size_t after_key = kNoOffset;
};

// Parses one JSON document (white space around it allowed, nothing else).
// Syntax errors use the familiar texts ("EOF while parsing a value",
// "expected `,` or `}`", "trailing characters", …) and are positioned.
[[nodiscard]] Result<Value> parse(std::string_view text);

// Conversions to and from nlohmann trees. In an object given a key twice, the
// last value wins (nlohmann objects hold one value per key).
[[nodiscard]] Value from_nlohmann(const nlohmann::json& j);
[[nodiscard]] nlohmann::json to_nlohmann(const Value& v);

// Line and column of an error offset within `text`.
[[nodiscard]] Position locate(std::string_view text, std::size_t offset);

// ---- Error builders for custom readers ---------------------------------------

// How a value is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe(const Value& v);
// "invalid type: {describe(found)}, expected {expected}"
[[nodiscard]] Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: {describe(found)}, expected {expected}"
[[nodiscard]] Error invalid_value(const Value& found, std::string_view expected);
// "invalid length {length}, expected {expected}", placed at the end of `at`.
[[nodiscard]] Error invalid_length(const Value& at, std::size_t length, std::string_view expected);
// "struct {name} with 1 element", "struct {name} with 3 elements": what a
// positional record of too few elements was expected to hold.
[[nodiscard]] std::string struct_length_expectation(std::string_view struct_name, std::size_t field_count);
// "unknown variant `{found}`, expected one of …"
[[nodiscard]] Error unknown_variant(const Value& at, std::string_view found,
                                    const std::vector<std::string_view>& expected);
// "data did not match any variant of untagged enum {name}"
[[nodiscard]] Error untagged_mismatch(const Value& at, std::string_view enum_name);
// Any other message, placed just after `at`.
[[nodiscard]] Error custom(const Value& at, std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` for an empty list.
[[nodiscard]] std::string one_of(const std::vector<std::string_view>& names, std::string_view none);

// ---- Reading values ----------------------------------------------------------

Result<void> read_opaque(const Value& v, nlohmann::json& out);

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

Result<void> read_string(const Value& v, std::string& out);
Result<void> read_bool(const Value& v, bool& out);
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);
Result<double> read_double(const Value& v, std::string_view name);
Error expected_sequence(const Value& v);
Error expected_map(const Value& v);
}  // namespace detail

template <typename T>
Result<void> read_into(const Value& v, T& out);

// A record that lists its fields (foundation/json/fields.hpp) is read from that
// list; the definition lives there, next to the list's helpers.
template <typename T>
concept HasFieldList = requires {
    T::fields();
    T::kTypeName;
};
template <HasFieldList T>
Result<void> read_record(const Value& v, T& out);

template <typename T>
Result<T> read(const Value& v) {
    T out{};
    if (auto r = read_into(v, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

template <typename T>
Result<void> read_into(const Value& v, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(v, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(v, out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        auto n = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>());
        if (!n) return std::unexpected(std::move(n.error()));
        out = static_cast<T>(*n);
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        auto n = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     detail::integer_name<T>());
        if (!n) return std::unexpected(std::move(n.error()));
        out = static_cast<T>(*n);
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        auto d = detail::read_double(v, sizeof(T) == 4 ? "f32" : "f64");
        if (!d) return std::unexpected(std::move(d.error()));
        out = static_cast<T>(*d);
        return {};
    } else if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return {};
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return read_opaque(v, out);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (auto r = read_into(v, inner); !r) return r;
        out = std::move(inner);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        if (!v.is_array()) return std::unexpected(detail::expected_sequence(v));
        out.clear();
        out.reserve(v.items().size());
        for (const Value& item : v.items()) {
            typename T::value_type element{};
            if (auto r = read_into(item, element); !r) return r;
            out.push_back(std::move(element));
        }
        return {};
    } else if constexpr (detail::is_string_map<T>::value) {
        if (!v.is_object()) return std::unexpected(detail::expected_map(v));
        out.clear();
        for (const Value::Member& m : v.members()) {
            typename T::mapped_type element{};
            if (auto r = read_into(m.value, element); !r) return r;
            out.insert_or_assign(m.key, std::move(element));
        }
        return {};
    } else if constexpr (HasFieldList<T>) {
        return read_record(v, out);
    } else {
        return read_json(v, out);  // the record's own reader, found by ADL
    }
}

// ---- Structs -----------------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,  // missing: "missing field `key`"; in an array, a missing element is a length error
    Optional,  // missing: the reader is not called; in an array, still a length error
    Default,   // missing, in an object or at the end of an array: the reader is not called
};

// One declared field of a struct: its key, whether it may be missing, and how
// to read its value into the caller's storage.
struct Field {
    std::string_view key;
    Presence presence = Presence::Required;
    std::function<Result<void>(const Value&)> read;
};

// Required, unless `out` is a std::optional (then missing and null both leave it empty).
template <typename T>
Field field(std::string_view key, T& out) {
    constexpr Presence p = detail::is_optional<T>::value ? Presence::Optional : Presence::Required;
    if constexpr (detail::is_optional<T>::value) out.reset();
    return Field{key, p, [&out](const Value& v) { return read_into(v, out); }};
}

// Missing keeps whatever `out` holds (serde's `default`).
template <typename T>
Field field_or_default(std::string_view key, T& out) {
    return Field{key, Presence::Default, [&out](const Value& v) { return read_into(v, out); }};
}

// A field read by its own function, for values with rules of their own.
inline Field custom_field(std::string_view key, Presence presence, std::function<Result<void>(const Value&)> read) {
    return Field{key, presence, std::move(read)};
}

enum class UnknownFields : std::uint8_t { Ignore, Deny };
inline constexpr UnknownFields kDenyUnknown = UnknownFields::Deny;

// Reads `v` as the struct `name` ("struct {name}" in messages) with `fields`
// in declaration order.
Result<void> read_struct(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                         UnknownFields unknown = UnknownFields::Ignore);
Result<void> read_struct(const Value& v, std::string_view name, const std::vector<Field>& fields,
                         UnknownFields unknown = UnknownFields::Ignore);

// Reads a string into one of a closed set of names (a unit enum): another
// string gives "unknown variant `x`, expected …", another kind of value
// "invalid type: …, expected string or map".
template <typename E>
Result<E> read_variant(const Value& v, std::initializer_list<std::pair<std::string_view, E>> variants) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "string or map"));
    for (const auto& [name, e] : variants)
        if (name == v.as_string()) return e;
    std::vector<std::string_view> names;
    for (const auto& [name, e] : variants) names.push_back(name);
    return std::unexpected(unknown_variant(v, v.as_string(), names));
}

// ---- Entry points --------------------------------------------------------------

// Positions an error against the text it came from.
[[nodiscard]] Error with_position(Error e, std::string_view text);

template <typename T>
Result<T> read_text(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto out = read<T>(*doc);
    if (!out) return std::unexpected(with_position(std::move(out.error()), text));
    return out;
}

template <typename T>
Result<T> read_nlohmann(const nlohmann::json& j) {
    return read<T>(from_nlohmann(j));
}

}  // namespace vo::foundation::json
