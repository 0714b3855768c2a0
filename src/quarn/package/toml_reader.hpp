#pragma once
// The strict TOML record reader shared by every TOML file of the package
// manager (quarn.toml, config.toml, quarn.lock).
//
// A document is parsed once (toml++ underneath) into a `TomlValue` tree that
// keeps every value's and key's source position and holds each table's keys in
// ascending byte order. Records are then read from that tree with the helpers
// below, which produce serde-style messages and the "TOML parse error at line
// L, column C" layout:
//
//   auto doc = parse_toml(text);                       // syntax errors
//   if (!doc) return std::unexpected(doc.error());
//   MyRecord r;
//   auto ok = read_record(doc->root, kMyShape, [&](std::size_t field, const TomlValue& v)
//                         -> TomlResult<void> {
//       switch (field) {
//           case 0: return assign(r.name, read_string(v));
//           ...
//       }
//   });
//   if (!ok) return std::unexpected(doc->attach(ok.error()));   // shows the line
//
// Rules the helpers follow, so that every record reads alike:
// - Keys are visited in ascending byte order; an unknown key (when the record
//   rejects them) fails at the key; "missing field" is raised only after every
//   present key read cleanly, for the first required field in declared order.
// - A failure inside a value gets that value's position (unless it already has
//   one) and, when it passes through a table, the key is prepended to its path.
// - A date-time presents itself as a one-entry map under a private key, as the
//   reader the messages come from does ("invalid type: map, expected ...").
// - Untagged values (several accepted forms) are read by trying each form and,
//   when all fail, returning `untagged_mismatch("Name")` alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::package {

// 1-based line; 1-based column counted in code points.
struct TomlPos {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    friend bool operator==(const TomlPos&, const TomlPos&) = default;
};

// Begin inclusive, end exclusive.
struct TomlSpan {
    TomlPos begin;
    TomlPos end;
    friend bool operator==(const TomlSpan&, const TomlSpan&) = default;
};

struct TomlEntry;

// One parsed TOML value with its position.
struct TomlValue {
    enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };
    Kind kind = Kind::Table;
    TomlSpan span;
    std::string text;  // String: the contents; Datetime: its text form
    std::int64_t integer = 0;
    double floating = 0;
    bool boolean = false;
    bool inline_form = false;        // `{...}` inline table or `[...]` inline array
    std::vector<TomlValue> items;    // Array
    std::vector<TomlEntry> entries;  // Table (sorted by key bytes); Datetime: its private entry

    [[nodiscard]] bool is_map() const { return kind == Kind::Table || kind == Kind::Datetime; }
    // The entry under `key`, or null.
    [[nodiscard]] const TomlValue* find(std::string_view key) const;
    friend bool operator==(const TomlValue&, const TomlValue&);
};

struct TomlEntry {
    std::string key;
    TomlSpan key_span;
    TomlValue value;
    friend bool operator==(const TomlEntry& a, const TomlEntry& b) { return a.key == b.key && a.value == b.value; }
};

// A reading failure: message, position of the fault, key path, and (once
// attached) the document text so it can quote the offending line.
class TomlError {
public:
    TomlError() = default;
    explicit TomlError(std::string message) : message_(std::move(message)) {}

    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::optional<TomlSpan>& span() const { return span_; }
    [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }

    void set_span_if_none(const TomlSpan& span) {
        if (!span_) span_ = span;
    }
    void set_span(const TomlSpan& span) { span_ = span; }
    // Prepends `key`: errors gather their key path from the innermost key outwards.
    void add_key(std::string key);
    void set_raw(std::shared_ptr<const std::string> raw) { raw_ = std::move(raw); }

    // The full text: with a position and the document, the block
    //   TOML parse error at line L, column C
    //     |
    //   L | <line>
    //     |   ^^^
    //   <message>
    // otherwise the message, then "in `a.b`" when there is a key path.
    // Always ends with a line feed.
    [[nodiscard]] std::string to_string() const;

private:
    std::string message_;
    std::optional<TomlSpan> span_;
    std::vector<std::string> keys_;
    std::shared_ptr<const std::string> raw_;
};

template <class T>
using TomlResult = std::expected<T, TomlError>;

struct TomlDocument {
    std::shared_ptr<const std::string> raw;
    TomlValue root;  // a table spanning 1:1..1:1, as the root has no text of its own

    // Gives `error` the document text so its message can show the line.
    [[nodiscard]] TomlError attach(TomlError error) const {
        error.set_raw(raw);
        return error;
    }
};

// Parses a whole document; a syntax error comes back already attached.
[[nodiscard]] TomlResult<TomlDocument> parse_toml(std::string_view text);

// ---- messages -------------------------------------------------------------

// How a value is named in "invalid type" messages: `string "x"`,
// "integer `5`", "floating point `1.5`", "boolean `true`", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const TomlValue& value);
// The value's kind name: "string", "integer", "float", "boolean", "datetime",
// "array", "inline table", "table", "array of tables".
[[nodiscard]] std::string_view type_name(const TomlValue& value);

[[nodiscard]] TomlError invalid_type(const TomlValue& found, std::string_view expected);
[[nodiscard]] TomlError invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] TomlError unknown_field(std::string_view field, std::span<const std::string_view> expected);
[[nodiscard]] TomlError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
[[nodiscard]] TomlError missing_field(std::string_view field);
[[nodiscard]] TomlError duplicate_field(std::string_view field);
// "data did not match any variant of untagged enum <name>", at `value`.
[[nodiscard]] TomlError untagged_mismatch(std::string_view name, const TomlValue& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(std::span<const std::string_view> names);

// Gives a failure met while reading `value` the value's position.
[[nodiscard]] TomlError at_value(TomlError error, const TomlValue& value);

// ---- scalar and container readers ----------------------------------------

[[nodiscard]] TomlResult<std::string> read_string(const TomlValue& value);  // "a string"
[[nodiscard]] TomlResult<bool> read_bool(const TomlValue& value);           // "a boolean"
[[nodiscard]] TomlResult<std::vector<std::string>> read_string_seq(const TomlValue& value);

// An array ("a sequence"), each element read by `element`; an element's
// failure is placed at the element.
template <class T>
TomlResult<std::vector<T>> read_seq(const TomlValue& value,
                                    const std::function<TomlResult<T>(const TomlValue&)>& element);

// A table ("a map"), each entry in key order handed to `entry`; a failure is
// placed at the entry's value and gets the key on its path.
[[nodiscard]] TomlResult<void> read_map(
    const TomlValue& value, const std::function<TomlResult<void>(const std::string& key, const TomlValue&)>& entry);

// A unit enumeration value: a string naming a variant (or the table form
// `{ name = {} }`); returns the variant's index.
[[nodiscard]] TomlResult<std::size_t> read_unit_variant(const TomlValue& value,
                                                        std::span<const std::string_view> variants);

// ---- records with fixed keys ----------------------------------------------

enum class UnknownKeys { Reject, Ignore };

// What an array in place of the record's table means.
enum class Positional {
    None,         // not accepted: the type error names the record
    IgnoreExtra,  // fields by position; values past the last field are ignored
    RejectExtra,  // fields by position; values past the last field fail
};

struct RecordField {
    std::string_view name;
    bool required = false;
};

struct RecordShape {
    std::string_view expecting;  // "struct PackageInfo"
    std::span<const RecordField> fields;
    UnknownKeys unknown = UnknownKeys::Reject;
    Positional positional = Positional::IgnoreExtra;
};

using FieldReader = std::function<TomlResult<void>(std::size_t field, const TomlValue& value)>;

// Reads a record from a table (keys in byte order) or, where the shape allows,
// an array in field order. `read_field` is called once per present field.
[[nodiscard]] TomlResult<void> read_record(const TomlValue& value, const RecordShape& shape,
                                           const FieldReader& read_field);

// Stores a successful read into `slot`, or passes the failure on.
template <class T, class U>
TomlResult<void> assign(T& slot, TomlResult<U>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    slot = std::move(*result);
    return {};
}

// Keeps only the success or failure of a read.
template <class T>
TomlResult<void> discard(TomlResult<T>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

// ---- template definitions --------------------------------------------------

template <class T>
TomlResult<std::vector<T>> read_seq(const TomlValue& value,
                                    const std::function<TomlResult<T>(const TomlValue&)>& element) {
    if (value.kind != TomlValue::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
        auto r = element(item);
        if (!r) return std::unexpected(at_value(std::move(r.error()), item));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace quarn::package
