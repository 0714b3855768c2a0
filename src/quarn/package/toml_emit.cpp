/*
 * Collects tables and their lines, then renders them as one TOML document. A caller begins a
 * table, keeps the returned id and adds lines under it; finish() prints the root's lines first,
 * then the tables in the order they were begun. Keys are quoted here when they need it, but values
 * must arrive as finished TOML text, which the toml_ functions below produce.
 */
#include "quarn/package/toml_emit.hpp"

#include "foundation/text/utf8.hpp"

#include <fmt/format.h>

namespace quarn::package {

namespace {

std::string header_path(const std::vector<std::string>& path) {
    std::string out;
    // Each part is quoted by itself, so a dot inside a key does not split it: {"stage", "a.b"}
    // gives `stage."a.b"`.
    for (const auto& k : path) out += (out.empty() ? "" : ".") + toml_key(k);
    return out;
}

bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
    // Equal lengths give false, so a table never counts as its own child when finish() compares it
    // with the whole list.
    if (prefix.size() >= path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] != path[i]) return false;
    }
    return true;
}

}  // namespace

// The root takes index 0 before any other table, which is why finish() starts its loop at 1. Ids
// are indexes and stay valid as the vector grows.
TomlEmitter::TomlEmitter() { tables_.push_back(Table{}); }

TomlEmitter::TableId TomlEmitter::begin_table(std::vector<std::string> path) {
    tables_.push_back(Table{std::move(path), false, {}});
    return tables_.size() - 1;
}

TomlEmitter::TableId TomlEmitter::begin_array_table(std::vector<std::string> path) {
    tables_.push_back(Table{std::move(path), true, {}});
    return tables_.size() - 1;
}

void TomlEmitter::add_line(TableId table, std::string_view key, std::string value_text) {
    tables_[table].lines.push_back(toml_key(key) + " = " + std::move(value_text));
}

std::string TomlEmitter::finish() const {
    std::string out;
    for (const auto& line : tables_[kRoot].lines) out += line + "\n";
    for (std::size_t i = 1; i < tables_.size(); ++i) {
        const auto& t = tables_[i];
        // A header without lines is left out when a deeper table implies it. Array elements are
        // exempt, since even an empty `[[x]]` adds an element.
        if (!t.array_element && t.lines.empty()) {
            bool has_children = false;
            for (std::size_t j = 1; j < tables_.size() && !has_children; ++j) {
                has_children = is_prefix(t.path, tables_[j].path);
            }
            if (has_children) continue;
        }
        if (!out.empty()) out += "\n";
        out += t.array_element ? "[[" + header_path(t.path) + "]]\n" : "[" + header_path(t.path) + "]\n";
        for (const auto& line : t.lines) out += line + "\n";
    }
    return out;
}

std::string toml_key(std::string_view key) {
    // An empty key is legal in TOML only when quoted, so it starts out as not bare.
    bool bare = !key.empty();
    for (char c : key) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) bare = false;
    }
    return bare ? std::string(key) : toml_string(key);
}

std::string toml_string(std::string_view text) {
    // Invalid UTF-8 cannot be written in TOML at all; replace it so the
    // document always reads back.
    const std::string valid =
        vo::foundation::utf8::is_valid(text) ? std::string(text) : vo::foundation::utf8::from_lossy(text);
    std::string out = "\"";
    for (const char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string toml_bool(bool value) { return value ? "true" : "false"; }

// No values give `[]` and one gives `["a"]`; from two on, each gets its own line with a trailing
// comma, which TOML allows in arrays.
std::string toml_array(const std::vector<std::string>& values) {
    if (values.size() < 2) return toml_inline_array(values);
    std::string out = "[\n";
    for (const auto& v : values) out += "    " + v + ",\n";
    return out + "]";
}

std::string toml_inline_array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
    return out + "]";
}

// Stays on one line with no trailing comma, as TOML 1.0 requires of inline tables.
std::string toml_inline_table(const std::vector<std::pair<std::string, std::string>>& entries) {
    if (entries.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += (i ? ", " : "") + toml_key(entries[i].first) + " = " + entries[i].second;
    }
    return out + " }";
}

std::vector<std::string> toml_strings(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(toml_string(t));
    return out;
}

}  // namespace quarn::package
