/*
 * Turns JSON text into a tree of Values and reads typed records out of such a tree, with errors
 * that say what was found, what was expected and where. parse() runs a recursive-descent Parser
 * that stamps each Value with its begin and end offsets in the text. The readers take a Value,
 * write into the caller's variable and report a mismatch as an Error that holds only an offset;
 * with_position() turns it into a line and column, given the same text. Parser errors carry their
 * position already. Two bridges at the end convert between Values and nlohmann trees.
 */
#include "foundation/json/json_reader.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/text/debug_quoted.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vo::foundation::json {

// ---- Value -------------------------------------------------------------------

Value Value::boolean(bool b) {
    Value v;
    v.data_ = b;
    return v;
}
Value Value::uinteger(std::uint64_t n) {
    Value v;
    v.data_ = n;
    return v;
}
Value Value::integer(std::int64_t n) {
    // A non-negative number is stored as UInt whatever its source, so 5 has one form and an Int
    // made here is below zero. read_unsigned and read_signed rely on this.
    if (n >= 0) return uinteger(static_cast<std::uint64_t>(n));
    Value v;
    v.data_ = n;
    return v;
}
Value Value::floating(double d) {
    Value v;
    v.data_ = d;
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.data_ = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.data_ = std::move(items);
    return v;
}
Value Value::object(std::vector<Member> members) {
    Value v;
    v.data_ = std::move(members);
    return v;
}

// Searches from the back, so the last of several equal keys wins: in {"a":1,"a":2} the key "a"
// finds 2. Null means that the key is missing or that this is no object. The pointer leads into
// this Value and lasts only as long as its members stay unchanged.
const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& ms = members();
    for (auto it = ms.rbegin(); it != ms.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

// ---- Messages ------------------------------------------------------------------

std::string Error::to_string() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Position locate(std::string_view text, std::size_t offset) {
    // kNoOffset is tested before the addition and means the end of the text; an offset at or past
    // the end is clamped to it.
    const std::size_t i = std::min(text.size(), offset == kNoOffset ? text.size() : offset + 1);
    const std::string_view before = text.substr(0, i);
    const std::size_t nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));
    return Position{line, i - line_start};
}

Error with_position(Error e, std::string_view text) {
    // A position already set is kept, so a second call changes nothing. An error without an offset
    // stays without a position, and to_string() then gives the bare message.
    if (!e.position && e.offset != kNoOffset) e.position = locate(text, e.offset);
    return e;
}

namespace {

// The shortest text that reads back as `d`, laid out as the service side lays
// out floats in messages: "1.5", "120.0", "0.001", "1e100", "1.5e-7".
std::string format_float(double d) {
    // NaN and the infinities must leave here: their text has no 'e' for the steps below to split
    // at.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    // std::from_chars takes no leading '+', which std::to_chars writes for exponents of zero and
    // up, so it is cut off first.
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const int length = static_cast<int>(digits.size());
    // With the digits read as a whole number, k is the power of ten it is multiplied by, and kk is
    // where the decimal point falls, counted from the first digit. 120 is "1.2e+02": digits "12",
    // exp 2, k = 1, kk = 3.
    const int k = exp - (length - 1);
    const int kk = length + k;
    // Whole numbers of up to 16 digits: "12" with k = 1 becomes "120.0". 1e15 has kk = 16 and is
    // still written out, while 1e16 has kk = 17 and becomes "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 1.5 has digits "15" and kk = 1, so one digit goes
        // before it.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.001 has digits "1" and kk = -2, so two zeros follow the point. 1e-5
        // (kk = -4) is the last power of ten written this way; 1e-6 falls through to the exponent
        // form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits.front();
        out += '.';
        out += digits.substr(1);
        // kk - 1 equals exp, the exponent for one digit before the point: 1.5e-7 has kk = -6.
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// Where a mismatch is reported: after a scalar, at the opening bracket of a container.
std::size_t mismatch_offset(const Value& v) { return (v.is_array() || v.is_object()) ? v.begin : v.end; }

Error make_error(std::string message, std::size_t offset) { return Error{std::move(message), std::nullopt, offset}; }

}  // namespace

// The "found" half of the mismatch messages. A scalar is shown with its value, a container only by
// its kind, so a large array or object cannot swell a message.
std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
        case Value::Kind::Int: return fmt::format("integer `{}`", v.as_int());
        case Value::Kind::Float: return fmt::format("floating point `{}`", format_float(v.as_float()));
        case Value::Kind::String: return "string " + text::debug_quoted(v.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

// For a value of the wrong kind, as in "invalid type: integer `5`, expected a string".
// invalid_value below is for the right kind of value outside the accepted range.
Error invalid_type(const Value& found, std::string_view expected) {
    return make_error(fmt::format("invalid type: {}, expected {}", describe(found), expected), mismatch_offset(found));
}

Error invalid_value(const Value& found, std::string_view expected) {
    return make_error(fmt::format("invalid value: {}, expected {}", describe(found), expected), mismatch_offset(found));
}

// `length` is given by the caller and need not be the size of `at`; read_struct_impl passes the
// index of the field that found no item.
Error invalid_length(const Value& at, std::size_t length, std::string_view expected) {
    return make_error(fmt::format("invalid length {}, expected {}", length, expected), at.end);
}

std::string struct_length_expectation(std::string_view struct_name, std::size_t field_count) {
    return fmt::format("struct {} with {} element{}", struct_name, field_count, field_count == 1 ? "" : "s");
}

// `none` is returned as it stands for an empty list. Two names are joined by "or", three or more
// become "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names, std::string_view none) {
    switch (names.size()) {
        case 0: return std::string(none);
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

Error unknown_variant(const Value& at, std::string_view found, const std::vector<std::string_view>& expected) {
    // Handled apart because "expected" with no names after it would say nothing; it also means
    // that one_of never gets an empty list below.
    if (expected.empty()) return make_error(fmt::format("unknown variant `{}`, there are no variants", found), at.end);
    return make_error(fmt::format("unknown variant `{}`, expected {}", found, one_of(expected, "")), at.end);
}

Error untagged_mismatch(const Value& at, std::string_view enum_name) {
    return make_error(fmt::format("data did not match any variant of untagged enum {}", enum_name), at.end);
}

Error custom(const Value& at, std::string message) { return make_error(std::move(message), at.end); }

// ---- Built-in readers ----------------------------------------------------------

namespace detail {

Result<void> read_string(const Value& v, std::string& out) {
    // As in the other readers of this group, a mismatch returns before the caller's variable is
    // touched.
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    out = v.as_string();
    return {};
}

Result<void> read_bool(const Value& v, bool& out) {
    if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
}

// Returns the number as 64 bits after checking it against `max`, so that a narrower target can
// take it without loss: with a max of 255, 300 is an invalid value. A float is an invalid type
// even when it is whole, such as 1.0.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    switch (v.kind()) {
        case Value::Kind::UInt:
            if (v.as_uint() > max) return std::unexpected(invalid_value(v, name));
            return v.as_uint();
        // An Int is negative, so it is a number of the right kind that no unsigned range holds.
        case Value::Kind::Int: return std::unexpected(invalid_value(v, name));
        default: return std::unexpected(invalid_type(v, name));
    }
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
    switch (v.kind()) {
        case Value::Kind::UInt:
            // The cast needs a `max` of zero or more; a negative one would turn into a huge limit.
            // The Int case checks only `min`, since a negative number is below such a `max`
            // anyway.
            if (v.as_uint() > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
            return static_cast<std::int64_t>(v.as_uint());
        case Value::Kind::Int:
            if (v.as_int() < min) return std::unexpected(invalid_value(v, name));
            return v.as_int();
        default: return std::unexpected(invalid_type(v, name));
    }
}

Result<double> read_double(const Value& v, std::string_view name) {
    switch (v.kind()) {
        // Integers are accepted where a float is wanted, so 2 reads like 2.0. Past 2^53 the
        // conversion may round.
        case Value::Kind::UInt: return static_cast<double>(v.as_uint());
        case Value::Kind::Int: return static_cast<double>(v.as_int());
        case Value::Kind::Float: return v.as_float();
        default: return std::unexpected(invalid_type(v, name));
    }
}

Error expected_sequence(const Value& v) { return invalid_type(v, "a sequence"); }
Error expected_map(const Value& v) { return invalid_type(v, "a map"); }

}  // namespace detail

// Accepts every kind of value and so never fails. Repeated keys in an object collapse to the last
// one.
Result<void> read_opaque(const Value& v, nlohmann::json& out) {
    out = to_nlohmann(v);
    return {};
}

// ---- Structs ---------------------------------------------------------------------

namespace {

// Reads a record either from an object, matched by key, or from an array, matched by field order.
// The first error ends the reading, and fields read before it have already been written to the
// caller's record, which is then only partly filled.
Result<void> read_struct_impl(const Value& v, std::string_view name, const Field* fields, std::size_t count,
                              UnknownFields unknown) {
    if (v.is_object()) {
        // Tracks which fields have appeared. Up to 64 fields fit in one word, which saves an
        // allocation per record; a larger record uses the vector, as shifting a 64-bit word by 64
        // or more is undefined.
        std::vector<bool> seen_many(count > 64 ? count : 0, false);
        std::uint64_t seen_few = 0;
        const auto seen = [&](std::size_t i) { return count > 64 ? bool(seen_many[i]) : ((seen_few >> i) & 1) != 0; };
        const auto mark = [&](std::size_t i) {
            if (count > 64) seen_many[i] = true;
            else seen_few |= std::uint64_t{1} << i;
        };
        for (const Value::Member& m : v.members()) {
            std::size_t i = 0;
            while (i < count && fields[i].key != m.key) ++i;
            if (i == count) {
                // An ignored key is skipped before the duplicate check, so it may appear more than
                // once.
                if (unknown == UnknownFields::Ignore) continue;
                std::vector<std::string_view> names;
                for (std::size_t j = 0; j < count; ++j) names.push_back(fields[j].key);
                const std::string expected =
                    count == 0 ? std::string("there are no fields") : "expected " + one_of(names, "");
                return std::unexpected(make_error(fmt::format("unknown field `{}`, {}", m.key, expected), m.after_key));
            }
            // Repeated keys reach this point because the parser keeps them all. A known field is
            // refused the second time, unlike find(), which takes the last.
            if (seen(i)) return std::unexpected(make_error(fmt::format("duplicate field `{}`", m.key), m.after_key));
            mark(i);
            if (auto r = fields[i].read(m.value); !r) return r;
        }
        // Runs after all members, so an unknown, repeated or ill-typed member is reported ahead of
        // a missing one. Among several missing fields, the first in list order is named.
        for (std::size_t i = 0; i < count; ++i)
            if (!seen(i) && fields[i].presence == Presence::Required)
                return std::unexpected(make_error(fmt::format("missing field `{}`", fields[i].key), v.end));
        return {};
    }
    if (v.is_array()) {
        const auto& items = v.items();
        for (std::size_t i = 0; i < count; ++i) {
            if (i >= items.size()) {
                // A field with a default may lack its item, and the search goes on for a required
                // one. With fields a (required), b (default) and c (required), the array [1] skips
                // b and fails at c with "invalid length 2".
                if (fields[i].presence == Presence::Default) continue;
                return std::unexpected(invalid_length(v, i, struct_length_expectation(name, count)));
            }
            if (auto r = fields[i].read(items[i]); !r) return r;
        }
        // Surplus items are refused whatever `unknown` says, but only once the fields have been
        // read, so a bad item is reported first.
        if (items.size() > count) return std::unexpected(invalid_length(v, items.size(), "fewer elements in array"));
        return {};
    }
    return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
}

}  // namespace

Result<void> read_struct(const Value& v, std::string_view name, std::initializer_list<Field> fields,
                         UnknownFields unknown) {
    return read_struct_impl(v, name, fields.begin(), fields.size(), unknown);
}

// Takes a list built at run time, as read_record in fields.hpp does from a record's field list.
Result<void> read_struct(const Value& v, std::string_view name, const std::vector<Field>& fields,
                         UnknownFields unknown) {
    return read_struct_impl(v, name, fields.data(), fields.size(), unknown);
}

// ---- Parser ------------------------------------------------------------------------

namespace {

// One pass over the text with pos_ as the only cursor. Each rule starts on its first character and
// leaves pos_ just past its last; after an error the cursor is not put back, so a Parser serves
// for a single document.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<Value> document() {
        auto v = value();
        if (!v) return v;
        skip_ws();
        // Only white space may follow the value: `1 2` parses the 1 and then fails at the 2.
        if (pos_ < text_.size()) return fail("trailing characters", pos_);
        return v;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    // Nesting deeper than the program's one bound is refused so hostile input
    // cannot exhaust the stack: the level past it finds none left.
    std::size_t depth_left_ = kMaxJsonDepth + 1;

    // Resolves the line and column at once, while the text is at hand.
    std::unexpected<Error> fail(std::string_view message, std::size_t at) const {
        return std::unexpected(with_position(make_error(std::string(message), at), text_));
    }

    void skip_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Picks the rule by the first character, which is enough to tell JSON values apart. array()
    // and object() call back into this, so the call depth follows the nesting and is held by
    // depth_left_.
    Result<Value> value() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value", pos_);
        const std::size_t start = pos_;
        Result<Value> out;
        switch (peek()) {
            case 'n': out = ident("null", Value::null()); break;
            case 't': out = ident("true", Value::boolean(true)); break;
            case 'f': out = ident("false", Value::boolean(false)); break;
            case '"': {
                auto s = string();
                if (!s) return std::unexpected(std::move(s.error()));
                out = Value::string(std::move(*s));
                break;
            }
            case '[': out = array(); break;
            case '{': out = object(); break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    out = number();
                    break;
                }
                return fail("expected value", pos_);
        }
        if (!out) return out;
        // The range leaves out the white space around the value: in ` 12 ` begin is 1 and end is
        // 3, one past the last byte. The readers point their errors at these offsets.
        out->begin = start;
        out->end = pos_;
        return out;
    }

    // Checks only the word itself. `nul` fails as an early end and `nulx` as a wrong letter, while
    // `nullx` passes here and is refused by whatever expects the next token.
    Result<Value> ident(std::string_view word, Value v) {
        for (char expected : word) {
            if (at_end()) return fail("EOF while parsing a value", pos_);
            if (peek() != expected) return fail("expected ident", pos_);
            ++pos_;
        }
        return v;
    }

    // Scans the number by JSON's grammar first and converts the span afterwards, because
    // std::from_chars alone would accept forms that JSON forbids, such as `01`.
    Result<Value> number() {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (at_end()) return fail("EOF while parsing a value", pos_);
        if (peek() == '0') {
            ++pos_;
            // std::isdigit is undefined for a negative char, hence the cast before each call.
            if (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) return fail("invalid number", pos_);
        } else if (std::isdigit(static_cast<unsigned char>(peek()))) {
            while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        } else {
            return fail("invalid number", pos_);
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) return fail("EOF while parsing a value", pos_);
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("invalid number", pos_);
            while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return fail("EOF while parsing a value", pos_);
            if (!std::isdigit(static_cast<unsigned char>(peek()))) return fail("invalid number", pos_);
            while (!at_end() && std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        }
        const std::string_view span = text_.substr(start, pos_ - start);
        // Without a fraction or exponent the number stays an exact integer if it fits. One too
        // large for 64 bits falls through and is read as a double, so 18446744073709551616 becomes
        // a Float.
        if (!is_float) {
            std::uint64_t magnitude = 0;
            const std::string_view digits = span.substr(negative ? 1 : 0);
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (r.ec == std::errc{}) {
                if (!negative) return Value::uinteger(magnitude);
                // "-0" and magnitudes past the signed range read as floating point.
                if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63))
                    return Value::integer(static_cast<std::int64_t>(0 - magnitude));
            }
        }
        std::string_view float_text = span;
        double d = 0;
        auto r = std::from_chars(float_text.data(), float_text.data() + float_text.size(), d);
        // std::from_chars reports too large and too small with the same code and leaves d alone,
        // so the exponent's sign decides: 1e400 is refused, 1e-400 becomes 0.0 and -1e-400 becomes
        // -0.0.
        if (r.ec == std::errc::result_out_of_range) {
            const bool tiny = span.find("e-") != std::string_view::npos || span.find("E-") != std::string_view::npos;
            if (!tiny) return fail("number out of range", pos_ - 1);
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc{}) {
            return fail("invalid number", start);
        }
        return Value::floating(d);
    }

    static bool hex_value(char c, unsigned& out) {
        if (c >= '0' && c <= '9') out = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') out = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') out = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        return true;
    }

    Result<unsigned> hex4() {
        unsigned n = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string", pos_);
            unsigned digit = 0;
            if (!hex_value(peek(), digit)) return fail("invalid escape", pos_);
            n = n * 16 + digit;
            ++pos_;
        }
        return n;
    }

    // Length of the valid UTF-8 sequence at pos_, or 0.
    std::size_t utf8_length() const {
        // Needs pos_ to be inside the text, as the first byte is read unchecked; cont() tests the
        // length before it reads the later ones, so a sequence cut off by the end gives 0.
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        const std::size_t left = text_.size() - pos_;
        const unsigned char c = b(0);
        const auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
        // C0 and C1 could only start overlong forms, and 80 to BF only continue a sequence, so
        // none of them matches a branch and the result is 0.
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
            if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            // Below F0 90 the code point would fit in three bytes, and from F4 90 on it would lie
            // past U+10FFFF.
            if (c == 0xF0 && b(1) < 0x90) return 0;
            if (c == 0xF4 && b(1) >= 0x90) return 0;
            return 4;
        }
        return 0;
    }

    // Decodes from the opening quote through the closing one. Raw bytes are checked as UTF-8 and
    // copied, escapes are resolved; it serves both string values and object keys.
    Result<std::string> string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (at_end()) return fail("EOF while parsing a string", pos_);
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
            if (c >= 0x80) {
                const std::size_t n = utf8_length();
                if (n == 0) return fail("invalid unicode code point", pos_);
                out.append(text_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            if (c != '\\') {
                // Copy the run of plain ASCII characters in one go.
                std::size_t run = pos_ + 1;
                // The first byte has passed the tests above, so the run holds at least one byte
                // and the loop moves forward.
                while (run < text_.size()) {
                    const auto r = static_cast<unsigned char>(text_[run]);
                    if (r == '"' || r == '\\' || r < 0x20 || r >= 0x80) break;
                    ++run;
                }
                out.append(text_.substr(pos_, run - pos_));
                pos_ = run;
                continue;
            }
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string", pos_);
            const char e = peek();
            // Steps past the escape letter before the switch, so hex4() starts on its first digit
            // and errors about the letter point one back.
            ++pos_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto hi = hex4();
                    if (!hi) return std::unexpected(std::move(hi.error()));
                    unsigned cp = *hi;
                    // A low surrogate has no meaning without a high one before it.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (at_end()) return fail("EOF while parsing a string", pos_);
                        if (peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u')
                            return fail("unexpected end of hex escape", pos_);
                        pos_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(std::move(lo.error()));
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_ - 1);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    utf8::append(out, cp);
                    break;
                }
                default: return fail("invalid escape", pos_ - 1);
            }
        }
    }

    Result<Value> array() {
        // Counted before pos_ moves, so the error points at the bracket. Starting from 128, the
        // 127th level leaves 1 and passes while the 128th reaches 0. Each successful return gives
        // the level back, so siblings do not add up.
        if (--depth_left_ == 0) return fail("recursion limit exceeded", pos_);
        ++pos_;
        std::vector<Value> items;
        skip_ws();
        // An empty array is settled here; inside the loop a `]` is accepted only after an item.
        if (!at_end() && peek() == ']') {
            ++pos_;
            ++depth_left_;
            return Value::array(std::move(items));
        }
        while (true) {
            auto v = value();
            if (!v) return v;
            items.push_back(std::move(*v));
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list", pos_);
            if (peek() == ']') {
                ++pos_;
                break;
            }
            if (peek() != ',') return fail("expected `,` or `]`", pos_);
            ++pos_;
            skip_ws();
            // Looked for here to give `[1,]` its own message; value() would say only "expected
            // value".
            if (!at_end() && peek() == ']') return fail("trailing comma", pos_);
        }
        ++depth_left_;
        return Value::array(std::move(items));
    }

    // Keeps members in document order, repeated keys included, and leaves it to the readers what a
    // repeat means.
    Result<Value> object() {
        if (--depth_left_ == 0) return fail("recursion limit exceeded", pos_);
        ++pos_;
        std::vector<Value::Member> members;
        members.reserve(4);  // most records are small; saves the first regrowths
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            ++depth_left_;
            return Value::object(std::move(members));
        }
        while (true) {
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object", pos_);
            if (peek() != '"') return fail("key must be a string", pos_);
            auto key = string();
            if (!key) return std::unexpected(std::move(key.error()));
            skip_ws();
            // This is the offset of the colon, past any white space after the key; unknown and
            // duplicate field errors point to it.
            const std::size_t after_key = pos_;
            if (at_end()) return fail("EOF while parsing an object", pos_);
            if (peek() != ':') return fail("expected `:`", pos_);
            ++pos_;
            auto v = value();
            if (!v) return v;
            members.push_back(Value::Member{std::move(*key), std::move(*v), after_key});
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object", pos_);
            if (peek() == '}') {
                ++pos_;
                break;
            }
            if (peek() != ',') return fail("expected `,` or `}`", pos_);
            ++pos_;
            skip_ws();
            if (!at_end() && peek() == '}') return fail("trailing comma", pos_);
        }
        ++depth_left_;
        return Value::object(std::move(members));
    }
};

}  // namespace

// The tree owns its strings, so `text` may go away afterwards, but keep it as long as reader
// errors may still need with_position().
Result<Value> parse(std::string_view text) { return Parser(text).document(); }

// ---- nlohmann bridges ------------------------------------------------------------

Value from_nlohmann(const nlohmann::json& j) {
    // Recurses once per level with no bound of its own, so the tree must already be shallow
    // enough, as those from parse_bounded are by default. The Values get no offsets from a text
    // here.
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return Value::null();
        case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return Value::uinteger(j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return Value::floating(j.get<double>());
        case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
        // Binary data has no JSON form and becomes null, as a discarded value does.
        case nlohmann::json::value_t::binary: return Value::null();
        case nlohmann::json::value_t::array: {
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& item : j) items.push_back(from_nlohmann(item));
            return Value::array(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            std::vector<Value::Member> members;
            members.reserve(j.size());
            for (const auto& [key, item] : j.items()) members.push_back(Value::Member{key, from_nlohmann(item)});
            return Value::object(std::move(members));
        }
    }
    return Value::null();
}

// Also recurses once per level. Offsets are dropped, and object members take nlohmann's key order
// in place of the document's.
nlohmann::json to_nlohmann(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Bool: return v.as_bool();
        case Value::Kind::UInt: return v.as_uint();
        case Value::Kind::Int: return v.as_int();
        case Value::Kind::Float: return v.as_float();
        case Value::Kind::String: return v.as_string();
        case Value::Kind::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (const Value& item : v.items()) out.push_back(to_nlohmann(item));
            return out;
        }
        case Value::Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            // Assigning by key lets a later duplicate overwrite an earlier one, which agrees with
            // find().
            for (const Value::Member& m : v.members()) out[m.key] = to_nlohmann(m.value);
            return out;
        }
    }
    return nullptr;
}

}  // namespace vo::foundation::json
