#include "quarn/package/toml_reader.hpp"

#include "quarn/package/toml_nesting.hpp"

#include <fmt/format.h>

// The packaged toml++ library is built for TOML 1.0, so files written by
// tools that use TOML 1.1 (line breaks and trailing commas in inline tables,
// "\e", "\xHH", times without seconds) would fail. Its parser is compiled
// here from the headers instead, with the 1.1 additions switched on; this is
// the only file that includes toml++.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>

namespace quarn::package {

namespace {

constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

TomlPos to_pos(const toml::source_position& p) {
    return TomlPos{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

TomlSpan to_span(const toml::source_region& r) { return TomlSpan{to_pos(r.begin), to_pos(r.end)}; }

std::string two(int v) { return fmt::format("{:02}", v); }

std::string format_time(const toml::time& t) {
    std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
        std::string frac = fmt::format("{:09}", t.nanosecond);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out;
}

std::string format_date(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string format_datetime(const toml::date_time& dt) {
    std::string out = format_date(dt.date) + "T" + format_time(dt.time);
    if (dt.offset) {
        int minutes = dt.offset->minutes;
        if (minutes == 0) {
            out += "Z";
        } else {
            out += minutes < 0 ? "-" : "+";
            minutes = std::abs(minutes);
            out += two(minutes / 60) + ":" + two(minutes % 60);
        }
    }
    return out;
}

TomlValue make_datetime(std::string text, const TomlSpan& span) {
    TomlValue v;
    v.kind = TomlValue::Kind::Datetime;
    v.span = span;
    v.text = text;
    TomlValue inner;
    inner.kind = TomlValue::Kind::String;
    inner.span = span;
    inner.text = std::move(text);
    v.entries.push_back(TomlEntry{std::string(kDatetimeKey), span, std::move(inner)});
    return v;
}

bool byte_less(const std::string& a, const std::string& b) {
    const auto n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
}

// toml++ 3.3 asks whether a code point is a non-ASCII blank through a table
// that, for U+00A1-U+0499, U+2C5E-U+3057 (but U+3000) and U+FB26-U+FEFE, ends
// in __builtin_unreachable: undefined behaviour, whatever the build happens to
// answer. It asks about source characters in many places (between tokens,
// after a number or date while looking for where the value ends, after a
// backslash in a string), so no model of where it asks is safe. Instead
// toml++ never sees those characters as they are: its parser gets each one
// with a stand-in as its value, which it treats the same way in everything it
// decides (a bare-key character or not, never a blank), while the character's
// bytes stay the document's own.
bool reaches_unreachable(char32_t c) {
    if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) return false;
    const auto bucket = (c - 0xA0) / 0x3FA;
    return bucket == 0 || bucket == 11 || bucket == 63;
}

// The code point of the well-formed UTF-8 sequence at `at` and its length;
// none for anything else.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0xC2 || lead > 0xF4) return std::nullopt;
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + len > text.size()) return std::nullopt;
    char32_t c = lead & (0xFFu >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(at + i) & 0x3Fu);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair{c, len};
}

// Where the stand-ins live: a character C becomes plane * 0x10000 + C, in an
// unassigned plane (its characters are bare-key characters to toml++) for a
// bare-key character, in a private-use plane past them (not bare-key
// characters) for any other. toml++ shows a value only in the "\U" escape of
// a few messages; a plane is only used when the document names none of its
// characters, literally or by a "\U" escape, so such an escape of that plane
// is always a stand-in's.
struct StandIns {
    char32_t key_plane = 0;
    char32_t other_plane = 0;

    [[nodiscard]] char32_t stand_in(char32_t c) const {
        return (toml::impl::is_non_ascii_bare_key_character(c) ? key_plane : other_plane) * 0x10000 + c;
    }
    // The character `c` stands in for, or `c` itself.
    [[nodiscard]] char32_t original(char32_t c) const {
        const char32_t plane = c >> 16;
        const char32_t low = c & 0xFFFF;
        if ((plane == key_plane || plane == other_plane) && reaches_unreachable(low) &&
            toml::impl::is_non_ascii_bare_key_character(low) == (plane == key_plane))
            return low;
        return c;
    }
    // `message` with each stand-in's "\UXXXXXXXX" written as toml++ writes
    // the character itself ("\uXXXX").
    [[nodiscard]] std::string restore(std::string_view message) const;
};

std::string StandIns::restore(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, 2) == "\\U" && i + 10 <= text.size()) {
            std::uint32_t value = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 10 && hex; ++k) {
                const char d = text[k];
                const int digit = d >= '0' && d <= '9' ? d - '0' : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
                hex = digit >= 0;
                value = value * 16 + static_cast<std::uint32_t>(digit);
            }
            if (hex && original(value) != value) {
                out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(original(value)));
                i += 10;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// The stand-ins a document needs, none when it holds no character of the
// faulty ranges (toml++ then reads it as it stands). Fails only when the
// document already uses every plane a stand-in could come from.
std::expected<std::optional<StandIns>, std::string> choose_stand_ins(std::string_view text) {
    std::vector<bool> named(17, false);
    bool faulty = false;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 2) == "\\U" && i + 6 <= text.size()) {
            // Over-counts escapes outside strings or after an escaped
            // backslash; that only narrows the planes on offer.
            const auto digits = text.substr(i + 2, 4);
            if (std::ranges::all_of(digits, [](char d) { return std::isxdigit(static_cast<unsigned char>(d)); })) {
                const auto plane = std::stoul(std::string(digits), nullptr, 16);
                if (plane <= 16) named[plane] = true;
            }
        }
        const auto cp = code_point_at(text, i);
        if (!cp) {
            ++i;
            continue;
        }
        named[cp->first >> 16] = true;
        faulty = faulty || reaches_unreachable(cp->first);
        i += cp->second;
    }
    if (!faulty) return std::nullopt;
    StandIns out;
    // Unassigned planes first; then the private-use ones.
    constexpr char32_t kKeyPlanes[] = {13, 12, 11, 10, 9, 8, 7, 6, 5, 4};
    constexpr char32_t kOtherPlanes[] = {15, 16};
    for (const char32_t plane : kKeyPlanes) {
        if (!named[plane]) {
            out.key_plane = plane;
            break;
        }
    }
    for (const char32_t plane : kOtherPlanes) {
        if (!named[plane]) {
            out.other_plane = plane;
            break;
        }
    }
    if (out.key_plane == 0 || out.other_plane == 0)
        return std::unexpected(
            std::string("the document uses characters of every plane from U+40000 to U+10FFFF "
                        "together with characters this reader passes through them"));
    return out;
}

static_assert(TOML_EXCEPTIONS, "the readers below report errors by throwing toml::parse_error");

// toml++'s own reader of the document, so that its blocks, positions and
// UTF-8 errors are exactly those of the document as written; only the value
// of a character of the faulty ranges is changed into its stand-in on the way
// to the parser. The parser takes the bytes of a code point into keys, strings
// and messages, so those come out as the document has them.
class StandInReader final : public toml::impl::utf8_reader_interface {
public:
    StandInReader(std::string_view text, const StandIns& stand_ins)
        : inner_(text, std::string_view{}), stand_ins_(stand_ins) {}

    const toml::source_path_ptr& source_path() const noexcept override { return inner_.source_path(); }

    const toml::impl::utf8_codepoint* read_next() override {
        const toml::impl::utf8_codepoint* cp = inner_.read_next();
        if (cp == nullptr || !reaches_unreachable(cp->value)) return cp;
        // The parser keeps the code point it was handed until its next read;
        // a ring as long as toml++'s own block keeps it at least as long.
        auto& slot = changed_[next_++ % changed_.size()];
        slot = *cp;
        slot.value = stand_ins_.stand_in(cp->value);
        return &slot;
    }

    bool peek_eof() const override { return inner_.peek_eof(); }

private:
    toml::impl::utf8_reader<std::string_view> inner_;
    StandIns stand_ins_;
    std::array<toml::impl::utf8_codepoint, 32> changed_{};
    std::size_t next_ = 0;
};

TomlValue convert(const toml::node& node) {
    TomlValue v;
    v.span = to_span(node.source());
    switch (node.type()) {
        case toml::node_type::table: {
            const auto& t = *node.as_table();
            v.kind = TomlValue::Kind::Table;
            v.inline_form = t.is_inline();
            for (const auto& [key, child] : t) {
                v.entries.push_back(TomlEntry{std::string(key.str()), to_span(key.source()), convert(child)});
            }
            std::sort(v.entries.begin(), v.entries.end(),
                      [](const TomlEntry& a, const TomlEntry& b) { return byte_less(a.key, b.key); });
            break;
        }
        case toml::node_type::array: {
            const auto& a = *node.as_array();
            v.kind = TomlValue::Kind::Array;
            bool tables = !a.empty();
            for (const auto& child : a) {
                if (!child.is_table() || child.as_table()->is_inline()) tables = false;
                v.items.push_back(convert(child));
            }
            v.inline_form = !tables;
            break;
        }
        case toml::node_type::string:
            v.kind = TomlValue::Kind::String;
            v.text = node.as_string()->get();
            break;
        case toml::node_type::integer:
            v.kind = TomlValue::Kind::Integer;
            v.integer = node.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            v.kind = TomlValue::Kind::Float;
            v.floating = node.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            v.kind = TomlValue::Kind::Boolean;
            v.boolean = node.as_boolean()->get();
            break;
        case toml::node_type::date: return make_datetime(format_date(node.as_date()->get()), v.span);
        case toml::node_type::time: return make_datetime(format_time(node.as_time()->get()), v.span);
        case toml::node_type::date_time: return make_datetime(format_datetime(node.as_date_time()->get()), v.span);
        case toml::node_type::none: break;
    }
    return v;
}

// Rust's debug form of a string: quoted, with escapes for quotes, backslashes
// and characters that do not print.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xC0) {
            len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (i + len > s.size()) len = 1;
            cp = c & (0x3F >> (len - 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        switch (cp) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    return out + "\"";
}

// Rust's display of an f64: the shortest text that reads back, never in
// exponent form, and with ".0" added to whole numbers.
std::string rust_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    if (auto e = s.find('e'); e != std::string::npos) {
        const int exp = std::stoi(s.substr(e + 1));
        std::string mant = s.substr(0, e);
        const bool neg = !mant.empty() && mant[0] == '-';
        if (neg) mant.erase(0, 1);
        std::string digits;
        int point = 0;
        if (auto dot = mant.find('.'); dot != std::string::npos) {
            digits = mant.substr(0, dot) + mant.substr(dot + 1);
            point = static_cast<int>(dot);
        } else {
            digits = mant;
            point = static_cast<int>(mant.size());
        }
        point += exp;
        std::string body;
        if (point <= 0) {
            body = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= static_cast<int>(digits.size())) {
            body = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
        } else {
            body = digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
        s = (neg ? "-" : "") + body;
    }
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Byte offset of a line/column position in `raw` (columns count code points).
std::size_t offset_of(const std::string& raw, const TomlPos& pos) {
    std::size_t i = 0;
    for (std::uint32_t line = 1; line < pos.line; ++line) {
        const auto nl = raw.find('\n', i);
        if (nl == std::string::npos) return raw.size();
        i = nl + 1;
    }
    if (pos.line <= 1 && raw.starts_with("\xEF\xBB\xBF")) i = 3;
    for (std::uint32_t col = 1; col < pos.column && i < raw.size(); ++col) {
        ++i;
        while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
    }
    return std::min(i, raw.size());
}

std::string line_text(const std::string& raw, std::uint32_t line) {
    std::size_t i = 0;
    for (std::uint32_t l = 1; l < line; ++l) {
        const auto nl = raw.find('\n', i);
        if (nl == std::string::npos) return {};
        i = nl + 1;
    }
    auto end = raw.find('\n', i);
    if (end == std::string::npos) end = raw.size();
    std::string out = raw.substr(i, end - i);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

// The line/column position of byte `offset` of `raw` (columns count code
// points, after a byte-order mark on the first line).
TomlPos position_of(const std::string& raw, std::size_t offset) {
    TomlPos pos;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ++pos.line;
            line_start = i + 1;
        }
    }
    if (line_start == 0 && raw.starts_with("\xEF\xBB\xBF")) line_start = std::min<std::size_t>(3, offset);
    for (std::size_t i = line_start; i < offset && i < raw.size(); ++i) {
        if ((static_cast<unsigned char>(raw[i]) & 0xC0) != 0x80) ++pos.column;
    }
    return pos;
}

TomlError positioned(std::string message, const TomlSpan& span) {
    TomlError e(std::move(message));
    e.set_span(span);
    return e;
}

}  // namespace

const TomlValue* TomlValue::find(std::string_view key) const {
    for (const auto& e : entries) {
        if (e.key == key) return &e.value;
    }
    return nullptr;
}

bool operator==(const TomlValue& a, const TomlValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case TomlValue::Kind::String:
        case TomlValue::Kind::Datetime: return a.text == b.text;
        case TomlValue::Kind::Integer: return a.integer == b.integer;
        case TomlValue::Kind::Float:
            return a.floating == b.floating || (std::isnan(a.floating) && std::isnan(b.floating));
        case TomlValue::Kind::Boolean: return a.boolean == b.boolean;
        case TomlValue::Kind::Array: return a.items == b.items;
        case TomlValue::Kind::Table: return a.entries == b.entries;
    }
    return false;
}

void TomlError::add_key(std::string key) { keys_.insert(keys_.begin(), std::move(key)); }

std::string TomlError::to_string() const {
    std::string out;
    bool context = false;
    if (raw_ && span_) {
        context = true;
        const auto& raw = *raw_;
        const auto begin = offset_of(raw, span_->begin);
        const auto end = std::max(begin, offset_of(raw, span_->end));
        const std::string content = line_text(raw, span_->begin.line);
        const std::size_t column = span_->begin.column > 0 ? span_->begin.column - 1 : 0;
        std::size_t highlight = end - begin;
        const std::size_t room = content.size() > column ? content.size() - column : 0;
        highlight = std::min(highlight, room);
        const std::string line_num = std::to_string(span_->begin.line);
        const std::string gutter(line_num.size() + 1, ' ');
        out += fmt::format("TOML parse error at line {}, column {}\n", span_->begin.line, column + 1);
        out += gutter + "|\n";
        out += line_num + " | " + content + "\n";
        out += gutter + "|" + std::string(column + 1, ' ') + "^";
        if (highlight > 1) out += std::string(highlight - 1, '^');
        out += "\n";
    }
    out += message_ + "\n";
    if (!context && !keys_.empty()) {
        std::string path;
        for (const auto& k : keys_) path += (path.empty() ? "" : ".") + k;
        out += "in `" + path + "`\n";
    }
    return out;
}

TomlResult<TomlDocument> parse_toml(std::string_view text) {
    auto raw = std::make_shared<const std::string>(text);
    // Measured before toml++ sees the text: its parser, its tree and the
    // conversion below all recurse as deep as the document nests.
    if (const auto deep = find_excess_nesting(*raw, kMaxTomlNesting)) {
        const auto at = position_of(*raw, *deep);
        TomlError err(
            fmt::format("nesting is deeper than {} levels of tables, arrays and dotted keys", kMaxTomlNesting));
        err.set_span(TomlSpan{at, at});
        err.set_raw(raw);
        return std::unexpected(std::move(err));
    }
    const auto stand_ins = choose_stand_ins(*raw);
    if (!stand_ins) {
        TomlError err(stand_ins.error());
        err.set_raw(raw);
        return std::unexpected(std::move(err));
    }
    try {
        toml::table table = *stand_ins ? toml::impl::do_parse(StandInReader(*raw, **stand_ins)) : toml::parse(*raw);
        TomlDocument doc{raw, convert(table)};
        doc.root.span = TomlSpan{};
        return doc;
    } catch (const toml::parse_error& e) {
        const auto begin = to_pos(e.source().begin);
        TomlError err(*stand_ins ? (*stand_ins)->restore(e.description()) : std::string(e.description()));
        err.set_span(TomlSpan{begin, begin});
        err.set_raw(raw);
        return std::unexpected(std::move(err));
    }
}

std::string describe_unexpected(const TomlValue& v) {
    switch (v.kind) {
        case TomlValue::Kind::String: return "string " + debug_quote(v.text);
        case TomlValue::Kind::Integer: return fmt::format("integer `{}`", v.integer);
        case TomlValue::Kind::Float: return fmt::format("floating point `{}`", rust_float(v.floating));
        case TomlValue::Kind::Boolean: return fmt::format("boolean `{}`", v.boolean);
        case TomlValue::Kind::Array: return "sequence";
        case TomlValue::Kind::Datetime:
        case TomlValue::Kind::Table: return "map";
    }
    return "map";
}

std::string_view type_name(const TomlValue& v) {
    switch (v.kind) {
        case TomlValue::Kind::String: return "string";
        case TomlValue::Kind::Integer: return "integer";
        case TomlValue::Kind::Float: return "float";
        case TomlValue::Kind::Boolean: return "boolean";
        case TomlValue::Kind::Datetime: return "datetime";
        case TomlValue::Kind::Array: return v.inline_form ? "array" : "array of tables";
        case TomlValue::Kind::Table: return v.inline_form ? "inline table" : "table";
    }
    return "table";
}

std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

TomlError invalid_type(const TomlValue& found, std::string_view expected) {
    return positioned(fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected), found.span);
}

TomlError invalid_length(std::size_t length, std::string_view expected) {
    return TomlError(fmt::format("invalid length {}, expected {}", length, expected));
}

TomlError unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty()) return TomlError(fmt::format("unknown field `{}`, there are no fields", field));
    return TomlError(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}

TomlError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty()) return TomlError(fmt::format("unknown variant `{}`, there are no variants", variant));
    return TomlError(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

TomlError missing_field(std::string_view field) { return TomlError(fmt::format("missing field `{}`", field)); }

TomlError duplicate_field(std::string_view field) { return TomlError(fmt::format("duplicate field `{}`", field)); }

TomlError untagged_mismatch(std::string_view name, const TomlValue& value) {
    return positioned(fmt::format("data did not match any variant of untagged enum {}", name), value.span);
}

TomlError at_value(TomlError error, const TomlValue& value) {
    error.set_span_if_none(value.span);
    return error;
}

TomlResult<std::string> read_string(const TomlValue& value) {
    if (value.kind != TomlValue::Kind::String) return std::unexpected(invalid_type(value, "a string"));
    return value.text;
}

TomlResult<bool> read_bool(const TomlValue& value) {
    if (value.kind != TomlValue::Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
}

TomlResult<std::vector<std::string>> read_string_seq(const TomlValue& value) {
    return read_seq<std::string>(value, [](const TomlValue& v) { return read_string(v); });
}

TomlResult<void> read_map(const TomlValue& value,
                          const std::function<TomlResult<void>(const std::string&, const TomlValue&)>& entry) {
    if (!value.is_map()) return std::unexpected(invalid_type(value, "a map"));
    for (const auto& e : value.entries) {
        auto r = entry(e.key, e.value);
        if (!r) {
            auto err = at_value(std::move(r.error()), e.value);
            err.add_key(e.key);
            return std::unexpected(std::move(err));
        }
    }
    return {};
}

TomlResult<std::size_t> read_unit_variant(const TomlValue& value, std::span<const std::string_view> variants) {
    auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i] == name) return i;
        }
        return std::nullopt;
    };
    if (value.kind == TomlValue::Kind::String) {
        if (auto i = index_of(value.text)) return *i;
        return std::unexpected(at_value(unknown_variant(value.text, variants), value));
    }
    if (value.kind != TomlValue::Kind::Table) {
        return std::unexpected(positioned("wanted string or table", value.span));
    }
    if (value.entries.empty()) {
        return std::unexpected(positioned("wanted exactly 1 element, found 0 elements", value.span));
    }
    if (value.entries.size() > 1) {
        return std::unexpected(positioned("wanted exactly 1 element, more than 1 element", value.span));
    }
    const auto& e = value.entries.front();
    auto i = index_of(e.key);
    if (!i) return std::unexpected(positioned(unknown_variant(e.key, variants).message(), e.key_span));
    const auto& inner = e.value;
    if (inner.kind == TomlValue::Kind::Array) {
        if (!inner.items.empty()) return std::unexpected(positioned("expected empty array", inner.span));
    } else if (inner.kind == TomlValue::Kind::Table) {
        if (!inner.entries.empty()) return std::unexpected(positioned("expected empty table", inner.span));
    } else {
        return std::unexpected(positioned(fmt::format("expected table, found {}", type_name(inner)), inner.span));
    }
    return *i;
}

TomlResult<void> read_record(const TomlValue& value, const RecordShape& shape, const FieldReader& read_field) {
    const auto& fields = shape.fields;
    std::vector<bool> seen(fields.size(), false);
    if (value.is_map()) {
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const auto& f : fields) names.push_back(f.name);
        for (const auto& e : value.entries) {
            std::optional<std::size_t> index;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name == e.key) index = i;
            }
            if (!index) {
                if (shape.unknown == UnknownKeys::Ignore) continue;
                return std::unexpected(positioned(unknown_field(e.key, names).message(), e.key_span));
            }
            if (seen[*index]) return std::unexpected(positioned(duplicate_field(e.key).message(), e.key_span));
            seen[*index] = true;
            auto r = read_field(*index, e.value);
            if (!r) {
                auto err = at_value(std::move(r.error()), e.value);
                err.add_key(e.key);
                return std::unexpected(std::move(err));
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) return std::unexpected(at_value(missing_field(fields[i].name), value));
        }
        return {};
    }
    if (value.kind == TomlValue::Kind::Array && shape.positional != Positional::None) {
        const auto n = fields.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i < value.items.size()) {
                auto r = read_field(i, value.items[i]);
                if (!r) return std::unexpected(at_value(std::move(r.error()), value.items[i]));
            } else if (fields[i].required) {
                auto expected = fmt::format("{} with {} element{}", shape.expecting, n, n == 1 ? "" : "s");
                return std::unexpected(at_value(invalid_length(i, expected), value));
            }
        }
        if (shape.positional == Positional::RejectExtra && value.items.size() > n) {
            auto expected = fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
            return std::unexpected(at_value(invalid_length(value.items.size(), expected), value));
        }
        return {};
    }
    return std::unexpected(invalid_type(value, shape.expecting));
}

}  // namespace quarn::package
