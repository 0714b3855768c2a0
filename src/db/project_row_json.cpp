#include "db/project_row_json.hpp"

#include "db/project_record.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/text/time.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>

namespace vo::db::projects::detail {
namespace {

// One key of the written record and the column it comes from, in to_json's order.
struct Key {
    std::string_view name;
    Column column;
};
constexpr std::array<Key, 23> kUiKeys{{
    {"id", kId},
    {"remoteId", kRemoteId},
    {"name", kName},
    {"description", kDescription},
    {"houdiniVersion", kHoudiniVersion},
    {"platform", kPlatform},
    {"houdiniPath", kHoudiniPath},
    {"scenePath", kScenePath},
    {"hipPath", kHipPath},
    {"envVars", kEnvVars},
    {"envVarMethods", kEnvVarMethods},
    {"packageIds", kPackageIds},
    {"disabledPackageIds", kDisabledPackageIds},
    {"disabledEnvVars", kDisabledEnvVars},
    {"bannerUrl", kBannerUrl},
    {"splashUrl", kSplashUrl},
    {"organizationSlug", kOrganizationSlug},
    {"includeDefaultPackage", kIncludeDefaultPackage},
    {"syncStatus", kSyncStatus},
    {"sortOrder", kSortOrder},
    {"lastUsed", kLastUsed},
    {"createdAt", kCreatedAt},
    {"updatedAt", kUpdatedAt},
}};

// The same keys as a sorted object holds them.
const std::array<Key, 23>& sorted_keys() {
    static const std::array<Key, 23> keys = [] {
        auto k = kUiKeys;
        std::ranges::sort(k, {}, &Key::name);
        return k;
    }();
    return keys;
}

// Text that needs no escaping is written as it is; anything else goes through
// the tree's own string writer, so escapes and the handling of text that is
// not UTF-8 are exactly the tree's.
bool plain_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
    });
}

// A string token of plain text at s[i], advanced past; nothing to unescape.
bool plain_token(std::string_view s, std::size_t& i, std::string_view& token) {
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t start = ++i;
    while (i < s.size() && s[i] != '"') {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b >= 0x80 || b == '\\') return false;
        ++i;
    }
    if (i >= s.size()) return false;
    token = s.substr(start, i - start);
    ++i;
    return true;
}

// Whether a stored list of plain strings is already in the written form
// (compact, as the columns are written), so it can be copied as it is.
bool written_form_list(std::string_view s) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
    if (s.size() == 2) return true;
    std::string_view item;
    for (std::size_t i = 1;; ++i) {
        if (!plain_token(s, i, item)) return false;
        if (i == s.size() - 1) return true;
        if (s[i] != ',') return false;
    }
}

// The same for a stored object: its keys also strictly ascending, as a map
// writes them (a repeated key would collapse); `methods` asks for method texts.
bool written_form_map(std::string_view s, bool methods) {
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
    if (s.size() == 2) return true;
    std::string_view previous;
    std::string_view key;
    std::string_view value;
    for (std::size_t i = 1, n = 0;; ++i, ++n) {
        if (!plain_token(s, i, key) || (n > 0 && !(previous < key))) return false;
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        if (!plain_token(s, i, value)) return false;
        if (methods && value != "set" && value != "prepend" && value != "append") return false;
        previous = key;
        if (i == s.size() - 1) return true;
        if (s[i] != ',') return false;
    }
}

// Whether a stored time is in the database's own form ("2024-05-01T10:00:00.250+00:00":
// a valid UTC instant, the shortest exact fraction of 0, 3 or 6 digits, no
// leap second), which differs from the JSON form only by its zone.
bool database_form_time(std::string_view s) {
    if ((s.size() != 25 && s.size() != 29 && s.size() != 32) || !s.ends_with("+00:00")) return false;
    constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd";
    for (std::size_t i = 0; i < kLayout.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (kLayout[i] == 'd' ? !digit : s[i] != kLayout[i]) return false;
    }
    const auto number = [&](std::size_t at, std::size_t width) {
        unsigned n = 0;
        for (std::size_t i = at; i < at + width; ++i) n = n * 10 + static_cast<unsigned>(s[i] - '0');
        return n;
    };
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(number(0, 4))},
                                           std::chrono::month{number(5, 2)}, std::chrono::day{number(8, 2)}};
    if (!date.ok() || number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) return false;
    const std::string_view fraction = s.substr(19, s.size() - 25);
    if (fraction.empty()) return true;
    const std::string_view digits = fraction.substr(1);
    return fraction[0] == '.' && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
           !digits.ends_with("000");
}

// What comes before each value of a record: `{"id":`, `,"remoteId":`, ...
struct Field {
    std::string prefix;
    Column column;
};
using Fields = std::array<Field, 23>;

Fields fields_of(const std::array<Key, 23>& keys) {
    Fields fields;
    for (std::size_t i = 0; i < keys.size(); ++i)
        fields[i] = {std::string(i == 0 ? "{\"" : ",\"") + std::string(keys[i].name) + "\":", keys[i].column};
    return fields;
}

const Fields& fields_for(JsonForm form) {
    static const Fields ui = fields_of(kUiKeys);
    static const Fields sorted = fields_of(sorted_keys());
    return form == JsonForm::Ui ? ui : sorted;
}

class RowWriter {
public:
    RowWriter(JsonForm form, std::string& out) : form_(form), fields_(fields_for(form)), out_(out) {}

    // Writes one row as one object; false when the row needs the full mapping.
    bool write_row(const Cells& cells) {
        cells_ = &cells;
        for (const auto& field : fields_) {
            out_ += field.prefix;
            if (!write_column(field.column)) return false;
        }
        out_ += '}';
        return true;
    }

private:
    bool write_column(Column c) {
        switch (c) {
            case kId:
            case kName:
            case kHoudiniVersion: return string_column(c, false);
            case kDescription:
            case kHoudiniPath:
            case kScenePath:
            case kHipPath:
            case kBannerUrl:
            case kOrganizationSlug:
            case kRemoteId:
            case kSplashUrl: return string_column(c, true);
            case kPlatform: return platform();
            case kEnvVars: return env_vars();
            case kEnvVarMethods: return env_var_methods();
            case kPackageIds:
            case kDisabledPackageIds:
            case kDisabledEnvVars: return string_list(c);
            case kSyncStatus: return sync_status();
            case kLastUsed:
            case kCreatedAt:
            case kUpdatedAt: return time(c);
            case kIncludeDefaultPackage: return include_default_package();
            case kSortOrder: return sort_order();
            case kColumnCount: break;
        }
        return false;
    }

    [[nodiscard]] const Cell& cell(Column c) const { return (*cells_)[c]; }
    [[nodiscard]] bool is_null(Column c) const { return cell(c).type == SQLITE_NULL; }
    // Writes `written` for a NULL cell; false, writing nothing, for any other.
    bool null_as(Column c, std::string_view written) {
        if (!is_null(c)) return false;
        out_ += written;
        return true;
    }

    // The text of a TEXT column; none for any other type.
    [[nodiscard]] std::optional<std::string_view> text(Column c) const {
        if (cell(c).type != SQLITE_TEXT) return std::nullopt;
        return cell(c).text;
    }

    bool put_string(std::string_view s) {
        if (plain_ascii(s)) {
            out_ += '"';
            out_ += s;
            out_ += '"';
            return true;
        }
        const auto handler =
            form_ == JsonForm::Ui ? nlohmann::json::error_handler_t::strict : nlohmann::json::error_handler_t::replace;
        try {
            out_ += nlohmann::json(std::string(s)).dump(-1, ' ', false, handler);
        } catch (const std::exception&) {
            return false;  // the full path fails the same way, with its own message
        }
        return true;
    }

    bool string_column(Column c, bool nullable) {
        if (nullable && null_as(c, "null")) return true;
        auto s = text(c);
        return s && put_string(*s);
    }

    bool platform() {
        if (null_as(kPlatform, "null")) return true;
        auto s = text(kPlatform);
        if (!s) return false;
        auto parsed = project::parse_platform(*s);
        return parsed && put_string(project::to_string(*parsed));
    }

    bool sync_status() {
        auto s = text(kSyncStatus);
        if (!s) return false;
        auto parsed = parse_sync_status(*s);
        return parsed && put_string(to_string(*parsed));
    }

    bool time(Column c) {
        auto s = text(c);
        if (!s) return false;
        out_ += '"';
        if (database_form_time(*s)) {
            out_ += s->substr(0, s->size() - 6);
            out_ += 'Z';
        } else {
            auto t = foundation::time::parse_rfc3339(*s);
            if (!t) return false;  // the full path substitutes another time and says so in the log
            out_ += foundation::time::to_json_string(*t);
        }
        out_ += '"';
        return true;
    }

    bool include_default_package() {
        if (cell(kIncludeDefaultPackage).type != SQLITE_INTEGER) return false;
        out_ += cell(kIncludeDefaultPackage).integer != 0 ? "true" : "false";
        return true;
    }

    bool sort_order() {
        if (null_as(kSortOrder, "null")) return true;
        if (cell(kSortOrder).type != SQLITE_INTEGER) return false;
        const std::int64_t v = cell(kSortOrder).integer;
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out_.append(buf, end);
        return true;
    }

    // A JSON list column read as the row mapper reads it; text already in the
    // written form (what this program stores) skips the reader.
    bool string_list(Column c) {
        auto s = text(c);
        if (!s) return false;
        if (written_form_list(*s)) {
            out_ += *s;
            return true;
        }
        auto list = foundation::json::read_text<std::vector<std::string>>(*s);
        if (!list) return false;
        out_ += '[';
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i > 0) out_ += ',';
            if (!put_string((*list)[i])) return false;
        }
        out_ += ']';
        return true;
    }

    // A JSON map column read as the row mapper reads it; text already in the
    // written form skips the reader.
    template <typename Map, typename ValueText>
    bool map_column(std::string_view s, bool methods, ValueText&& value_text) {
        if (written_form_map(s, methods)) {
            out_ += s;
            return true;
        }
        auto map = foundation::json::read_text<Map>(s);
        if (!map) return false;
        out_ += '{';
        bool first = true;
        for (const auto& [name, value] : *map) {
            if (!first) out_ += ',';
            first = false;
            if (!put_string(name)) return false;
            out_ += ':';
            if (!put_string(value_text(value))) return false;
        }
        out_ += '}';
        return true;
    }

    bool env_vars() {
        // NULL reads as no variables.
        if (null_as(kEnvVars, "{}")) return true;
        auto s = text(kEnvVars);
        return s && map_column<EnvVars>(*s, false, [](const std::string& v) -> std::string_view { return v; });
    }

    bool env_var_methods() {
        auto s = text(kEnvVarMethods);
        return s && map_column<EnvVarMethods>(*s, true, [](EnvVarMethod m) { return foundation::to_string(m); });
    }

    JsonForm form_;
    const Fields& fields_;
    std::string& out_;
    const Cells* cells_ = nullptr;
};

}  // namespace

void read_cells(sqlite3_stmt* stmt, Cells& cells) {
    for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
        sqlite3_value* v = sqlite3_column_value(stmt, c);
        Cell& cell = cells[static_cast<std::size_t>(c)];
        cell.type = sqlite3_value_type(v);
        if (cell.type == SQLITE_TEXT) {
            const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
            cell.text = std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
        } else if (cell.type == SQLITE_INTEGER) {
            cell.integer = sqlite3_value_int64(v);
        }
    }
}

bool write_row_json(JsonForm form, const Cells& cells, std::string& out) {
    return RowWriter(form, out).write_row(cells);
}

}  // namespace vo::db::projects::detail
