/*
 * Turns JSON values into C++ values, or into a text that says why they do not fit. The scalar
 * readers check the JSON kind first and refuse a mismatch through invalid_type, which words the
 * found half with describe_found. Integers share one range-checked template. RecordReader sits on
 * top for records: its constructor judges the overall shape, and member then locates single fields
 * for the typed accessors in the header.
 */
#include "ipc/json_read.hpp"

#include "foundation/json/json_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace vo::ipc {

std::string describe_found(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            double d = v.get<double>();
            // Whole floats print with a trailing ".0", as the reader of the UI's records does.
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16)
                return fmt::format("floating point `{:.1f}`", d);
            // Fractions, non-finite values and magnitudes from 1e16 up take the default shortest
            // form: 1.5 stays 1.5, and 1e16 prints as 1e+16.
            return fmt::format("floating point `{}`", d);
        }
        // Going through dump adds the quotes and escapes inner ones, so the value cannot run into
        // the surrounding message.
        case nlohmann::json::value_t::string: return fmt::format("string {}", nlohmann::json(v.get<std::string>()).dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Reached by the library's remaining kinds, binary and discarded.
        default: return "unit value";
    }
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

// An underscore is dropped and only marks the next character. project_id gives projectId, a__b
// gives aB, and a trailing underscore vanishes.
std::string camel_case_key(std::string_view snake) {
    std::string out;
    out.reserve(snake.size());
    bool upper = false;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // The mark is used up by whatever character follows, even one that has no upper case:
        // step_2a gives step2a, not step2A.
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

std::expected<std::string, std::string> ReadValue<std::string>::read(const nlohmann::json& j) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    return j.get<std::string>();
}

// Nothing is coerced: 1 and the string "true" are both refused.
std::expected<bool, std::string> ReadValue<bool>::read(const nlohmann::json& j) {
    if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
    return j.get<bool>();
}

namespace {

// Separates a wrong kind from a wrong size: 5.0 is an invalid type even for a whole value, while
// 3000000000 read as i32 exceeds 2147483647 and is an invalid value.
template <typename T>
std::expected<T, std::string> read_integer(const nlohmann::json& j, std::string_view name) {
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values, and those above the int64 maximum would not survive the signed read below.
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        // The v > 0 guard keeps negatives out of the unsigned comparison. Without it, -5 read as
        // i32 would convert to 18446744073709551611 and be refused. For unsigned targets the lower
        // bound is 0, so -1 fails there.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
        return static_cast<T>(v);
    }
    return std::unexpected(invalid_type(j, name));
}

}  // namespace

std::expected<std::int32_t, std::string> ReadValue<std::int32_t>::read(const nlohmann::json& j) {
    return read_integer<std::int32_t>(j, "i32");
}
std::expected<std::uint32_t, std::string> ReadValue<std::uint32_t>::read(const nlohmann::json& j) {
    return read_integer<std::uint32_t>(j, "u32");
}
std::expected<std::uint64_t, std::string> ReadValue<std::uint64_t>::read(const nlohmann::json& j) {
    return read_integer<std::uint64_t>(j, "u64");
}
// Integers are accepted as well, so 5 reads as 5.0; beyond 2^53 they may be rounded.
std::expected<double, std::string> ReadValue<double>::read(const nlohmann::json& j) {
    if (!j.is_number()) return std::unexpected(invalid_type(j, "f64"));
    return j.get<double>();
}

// Keeps a reference to value, so the JSON must outlive the reader. A bad shape does not throw but
// is stored, and callers must check shape_error before reading fields.
RecordReader::RecordReader(const nlohmann::json& value, std::string_view struct_name, std::size_t field_count)
    : value_(value) {
    if (value.is_object()) return;
    // An array has no keys to show what is absent, so it must hold exactly field_count elements;
    // even an optional field needs its place, filled with null.
    if (value.is_array()) {
        if (value.size() < field_count)
            shape_error_ = fmt::format("invalid length {}, expected {}", value.size(),
                                       foundation::json::struct_length_expectation(struct_name, field_count));
        else if (value.size() > field_count)
            shape_error_ = fmt::format("invalid length {}, expected fewer elements in array", value.size());
        return;
    }
    shape_error_ = invalid_type(value, fmt::format("struct {}", struct_name));
}

// Null means the field is absent, which differs from a pointer to a JSON null. On a value of the
// wrong kind find yields end, so skipping the shape check would report a missing field instead of
// the real cause.
const nlohmann::json* RecordReader::member(std::size_t index, std::string_view key) const {
    if (value_.is_array()) return index < value_.size() ? &value_[index] : nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

std::string RecordReader::fmt_missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

}  // namespace vo::ipc
