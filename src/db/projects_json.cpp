#include "db/projects_json.hpp"

#include "db/project_record.hpp"
#include "db/projects.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/text/time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vo::db::projects {
namespace {

// PROJECT_COLUMNS by position.
enum Column : int {
    kId,
    kName,
    kHoudiniVersion,
    kDescription,
    kPlatform,
    kHoudiniPath,
    kScenePath,
    kHipPath,
    kEnvVars,
    kPackageIds,
    kBannerUrl,
    kOrganizationSlug,
    kSyncStatus,
    kRemoteId,
    kLastUsed,
    kCreatedAt,
    kUpdatedAt,
    kIncludeDefaultPackage,
    kEnvVarMethods,
    kDisabledPackageIds,
    kSplashUrl,
    kSortOrder,
    kDisabledEnvVars,
};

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

// One column of a row as the engine holds it: read once, through one call,
// as the writer asks several things of most columns.
struct Cell {
    int type = SQLITE_NULL;
    std::string_view text;
    std::int64_t integer = 0;
};
using Cells = std::array<Cell, kUiKeys.size()>;

// The current row's cells, valid until the statement steps again. The
// connection is this thread's alone while the statement runs (it is opened
// without the engine's own locking), so the values are read straight from it.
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
        }
        return false;
    }

    [[nodiscard]] const Cell& cell(Column c) const { return (*cells_)[c]; }
    [[nodiscard]] bool is_null(Column c) const { return cell(c).type == SQLITE_NULL; }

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
        if (nullable && is_null(c)) {
            out_ += "null";
            return true;
        }
        auto s = text(c);
        return s && put_string(*s);
    }

    bool platform() {
        if (is_null(kPlatform)) {
            out_ += "null";
            return true;
        }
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
        if (is_null(kSortOrder)) {
            out_ += "null";
            return true;
        }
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

    template <typename Map, typename Value>
    bool put_map(const Map& map, Value&& value_text) {
        out_ += '{';
        bool first = true;
        for (const auto& [name, value] : map) {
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
        if (is_null(kEnvVars)) {
            out_ += "{}";
            return true;
        }
        auto s = text(kEnvVars);
        if (!s) return false;
        if (written_form_map(*s, false)) {
            out_ += *s;
            return true;
        }
        auto map = foundation::json::read_text<EnvVars>(*s);
        return map && put_map(*map, [](const std::string& v) -> std::string_view { return v; });
    }

    bool env_var_methods() {
        auto s = text(kEnvVarMethods);
        if (!s) return false;
        if (written_form_map(*s, true)) {
            out_ += *s;
            return true;
        }
        auto map = foundation::json::read_text<EnvVarMethods>(*s);
        return map && put_map(*map, [](EnvVarMethod m) { return foundation::to_string(m); });
    }

    JsonForm form_;
    const Fields& fields_;
    std::string& out_;
    const Cells* cells_ = nullptr;
};

// Rows copied out of the engine, for writing on another thread.
class Batch {
public:
    static constexpr std::size_t kRows = 256;
    static constexpr std::size_t kColumns = std::tuple_size_v<Cells>;

    Batch() : kept_(kRows * kColumns) { bytes_.reserve(kRows * 512); }

    // Copies the current row in.
    void add(sqlite3_stmt* stmt) {
        Cells cells;
        read_cells(stmt, cells);
        std::size_t size = 0;
        for (const Cell& cell : cells) size += cell.text.size();
        const std::size_t at = bytes_.size();
        bytes_.resize_and_overwrite(at + size, [&](char* data, std::size_t) {
            std::size_t offset = at;
            Kept* kept = &kept_[rows_ * kColumns];
            for (const Cell& cell : cells) {
                *kept++ = {cell.type, offset, cell.text.size(), cell.integer};
                // A cell that is not text has no bytes, and no pointer to copy from.
                if (!cell.text.empty()) std::memcpy(data + offset, cell.text.data(), cell.text.size());
                offset += cell.text.size();
            }
            return at + size;
        });
        ++rows_;
    }
    [[nodiscard]] std::size_t rows() const { return rows_; }
    [[nodiscard]] bool full() const { return rows_ == kRows; }

    // Row `i`'s cells, valid while the batch lives unchanged.
    void row(std::size_t i, Cells& cells) const {
        const Kept* kept = &kept_[i * kColumns];
        for (Cell& cell : cells) {
            cell = {kept->type, std::string_view(bytes_.data() + kept->offset, kept->size), kept->integer};
            ++kept;
        }
    }

private:
    struct Kept {
        int type = SQLITE_NULL;
        std::size_t offset = 0;
        std::size_t size = 0;
        std::int64_t integer = 0;
    };
    std::vector<Kept> kept_;
    std::size_t rows_ = 0;
    std::string bytes_;
};

// Batches from the reading thread to the writing one, a few at a time.
class BatchQueue {
public:
    // False once the writer has given up.
    bool push(Batch batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kDepth || abandoned_; });
        if (abandoned_) return false;
        queue_.push_back(std::move(batch));
        changed_.notify_all();
        return true;
    }
    // None once the reader has finished and every batch is taken.
    std::optional<Batch> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return batch;
    }
    void close() { set(closed_); }
    void abandon() { set(abandoned_); }

private:
    static constexpr std::size_t kDepth = 4;

    void set(bool& flag) {
        std::lock_guard lock(mutex_);
        flag = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    bool closed_ = false;
    bool abandoned_ = false;
};

// The rows left in `stmt` after the first ones, stepped here and written on a
// thread beside: the engine's reading and the writing take about the same time.
bool write_rest_beside(Statement& stmt, RowWriter& writer, std::string& out) {
    BatchQueue queue;
    bool written = true;
    std::jthread writing;
    try {
        writing = std::jthread([&] {
            try {
                Cells cells;
                while (auto batch = queue.pop()) {
                    for (std::size_t i = 0; i < batch->rows(); ++i) {
                        batch->row(i, cells);
                        out += ',';
                        if (!writer.write_row(cells)) {
                            written = false;
                            queue.abandon();
                            return;
                        }
                    }
                }
            } catch (const std::exception&) {
                written = false;
                queue.abandon();
            }
        });
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the full path lists alone
    }
    // However the reading ends, the writer hears of it before the join.
    struct Closing {
        BatchQueue& queue;
        ~Closing() { queue.close(); }
    } closing{queue};
    bool read = true;
    Batch batch;
    for (;;) {
        auto row = stmt.step();
        if (!row) {
            read = false;
            break;
        }
        if (!*row) break;
        batch.add(stmt.raw());
        if (batch.full()) {
            if (!queue.push(std::exchange(batch, Batch{}))) break;
        }
    }
    if (read && batch.rows() > 0) queue.push(std::move(batch));
    queue.close();
    writing.join();
    return read && written;
}

// Lists shorter than this are written on the calling thread alone.
constexpr std::size_t kRowsBeforeHandOff = 512;

}  // namespace

std::optional<std::string> write_projects_json(Connection& conn, std::optional<std::string_view> owner, JsonForm form) {
    auto stmt = select_projects(conn, owner);
    if (!stmt) return std::nullopt;
    if (stmt->column_count() != static_cast<int>(kUiKeys.size())) return std::nullopt;
    std::string out;
    out.reserve(std::size_t{64} << 10);
    out += '[';
    RowWriter writer(form, out);
    Cells cells;
    for (std::size_t written = 0;; ++written) {
        if (written == kRowsBeforeHandOff) {
            if (!write_rest_beside(*stmt, writer, out)) return std::nullopt;
            break;
        }
        auto row = stmt->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        read_cells(stmt->raw(), cells);
        if (written > 0) out += ',';
        if (!writer.write_row(cells)) return std::nullopt;
    }
    out += ']';
    return out;
}

namespace {

// The kept listing. Every row of the projects table as the engine last gave
// it, in rowid order, each with the JSON the two forms wrote of it. Whether it
// is still the table is asked of the connection it was read through: its
// data_version moves when another connection or process commits, its own
// change count when it wrote itself (the claiming and seeding that come before
// a listing). A changed row is written again; the others keep their text.

constexpr int kOwnerColumn = static_cast<int>(kUiKeys.size());  // user_id, after PROJECT_COLUMNS
constexpr int kRowidColumn = kOwnerColumn + 1;
constexpr int kScannedColumns = kRowidColumn;  // every column but the rowid goes into a row's pack

// One cell into a pack: its type, then its length and bytes (text, blob) or
// its value (integer, real). Equal packs are equal rows.
void pack_cell(std::string& pack, sqlite3_value* v) {
    const int type = sqlite3_value_type(v);
    pack += static_cast<char>(type);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const void* data =
            type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
        const auto size = static_cast<std::uint32_t>(sqlite3_value_bytes(v));
        pack.append(reinterpret_cast<const char*>(&size), sizeof size);
        if (size > 0 && data != nullptr) pack.append(static_cast<const char*>(data), size);
    } else if (type == SQLITE_INTEGER) {
        const std::int64_t value = sqlite3_value_int64(v);
        pack.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (type == SQLITE_FLOAT) {
        const double value = sqlite3_value_double(v);
        pack.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
}

// Whether the current row of `stmt` packs to `pack`, without packing it.
bool same_pack(std::string_view pack, sqlite3_stmt* stmt) {
    std::size_t at = 0;
    for (int c = 0; c < kScannedColumns; ++c) {
        sqlite3_value* v = sqlite3_column_value(stmt, c);
        const int type = sqlite3_value_type(v);
        if (at >= pack.size() || static_cast<unsigned char>(pack[at++]) != type) return false;
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            const void* data =
                type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
            const auto size = static_cast<std::uint32_t>(sqlite3_value_bytes(v));
            std::uint32_t kept = 0;
            if (pack.size() - at < sizeof kept) return false;
            std::memcpy(&kept, pack.data() + at, sizeof kept);
            at += sizeof kept;
            if (kept != size || pack.size() - at < size) return false;
            if (size > 0 && (data == nullptr || std::memcmp(pack.data() + at, data, size) != 0)) return false;
            at += size;
        } else if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
            char value[8];
            if (type == SQLITE_INTEGER) {
                const std::int64_t n = sqlite3_value_int64(v);
                std::memcpy(value, &n, sizeof value);
            } else {
                const double d = sqlite3_value_double(v);
                std::memcpy(value, &d, sizeof value);
            }
            if (pack.size() - at < sizeof value || std::memcmp(pack.data() + at, value, sizeof value) != 0)
                return false;
            at += sizeof value;
        }
    }
    return at == pack.size();
}

// The cells of a pack back, for the row writer, and the owner's cell.
void unpack(std::string_view pack, Cells& cells, Cell& owner) {
    std::size_t at = 0;
    for (std::size_t c = 0; c < cells.size() + 1; ++c) {
        Cell& cell = c < cells.size() ? cells[c] : owner;
        cell = Cell{};
        cell.type = static_cast<unsigned char>(pack[at++]);
        if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
            std::uint32_t size = 0;
            std::memcpy(&size, pack.data() + at, sizeof size);
            at += sizeof size;
            cell.text = pack.substr(at, size);
            at += size;
        } else if (cell.type == SQLITE_INTEGER || cell.type == SQLITE_FLOAT) {
            if (cell.type == SQLITE_INTEGER) std::memcpy(&cell.integer, pack.data() + at, sizeof cell.integer);
            at += sizeof(std::int64_t);
        }
    }
}

struct KeptRow {
    std::int64_t rowid = 0;
    std::string pack;
    // What the listing orders by, read from the pack.
    bool positioned = false;
    std::int64_t sort_order = 0;
    std::string_view updated_at;  // into `pack`, whose bytes stay put when the row moves
    bool owned = false;
    std::string_view owner;
    // JSON of the row per form (JsonForm::Ui, JsonForm::Sorted); none until written.
    std::array<std::optional<std::string>, 2> json;

    void read_keys() {
        Cells cells;
        Cell owner_cell;
        unpack(pack, cells, owner_cell);
        positioned = cells[kSortOrder].type != SQLITE_NULL;
        sort_order = cells[kSortOrder].integer;
        updated_at = cells[kUpdatedAt].text;
        owned = owner_cell.type != SQLITE_NULL;
        owner = owner_cell.text;
    }
};

// The listing's order: positioned rows by position, then the latest update first.
bool listed_before(const KeptRow& a, const KeptRow& b) {
    if (a.positioned != b.positioned) return a.positioned;
    if (a.positioned && a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.rowid < b.rowid;
}

bool has_moved(sqlite3* db) {
    int moved = 1;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

class KeptListings {
public:
    static KeptListings& instance() {
        // Never destroyed: a listing may still be asked for while the process exits.
        static KeptListings* kept = [] {
            auto* created = new KeptListings;
            std::atexit([] { instance().close(); });
            return created;
        }();
        return *kept;
    }

    SharedText listing(std::optional<std::string_view> owner, JsonForm form) {
        std::lock_guard lock(mutex_);
        if (closed_ || owner_pid_ != ::getpid()) return nullptr;
        if (!connect()) return nullptr;
        // A claim or a seeding changes rows, read again before listing; more
        // rounds than that mean others keep changing them: list the full way.
        for (int round = 0; round < 4; ++round) {
            if (!refresh()) return nullptr;
            if (owner && unowned_ > 0) {
                if (!db_claim_unowned_projects(*conn_, *owner)) return nullptr;
                continue;
            }
            if (unpositioned_ > 0) {
                if (!seed_project_sort_order(*conn_)) return nullptr;
                continue;
            }
            return written(owner, form);
        }
        return nullptr;
    }

private:
    struct Written {
        std::optional<std::string> owner;
        std::uint64_t generation = 0;
        // Changed only while no one else holds it (see written()).
        std::shared_ptr<std::string> text;
    };

    void reset() {
        conn_.reset();
        loaded_ = false;
        rows_.clear();
        order_.clear();
        order_valid_ = false;
        for (auto& w : written_) w.reset();
    }

    // The connection to today's file, opened again when the home or the file changed.
    bool connect() {
        auto path = get_db_path();
        if (!path) return false;
        if (conn_ && (path_ != path->native() || has_moved(conn_->raw()))) reset();
        if (conn_) return true;
        reset();
        auto conn = Connection::open(*path);
        if (!conn) return false;
        if (!conn->execute_batch("PRAGMA busy_timeout=5000;")) return false;
        // Every row is read again after any change: through the system's own
        // cache of the file, not the engine's small one of its own. Only this
        // connection reads so; nothing of the file changes.
        (void)conn->execute_batch("PRAGMA mmap_size=1073741824;");
        conn_.emplace(std::move(*conn));
        path_ = path->native();
        return true;
    }

    // Reads the rows again when the connection says they may have changed.
    bool refresh() {
        auto version = conn_->query_row("PRAGMA data_version", [](const Statement& row) { return row.int64(0); });
        if (!version) return false;
        const std::int64_t changes = sqlite3_total_changes64(conn_->raw());
        if (loaded_ && *version == data_version_ && changes == changes_) return true;
        loaded_ = false;
        auto stmt =
            conn_->prepare(fmt::format("SELECT {}, user_id, rowid FROM projects ORDER BY rowid", PROJECT_COLUMNS));
        if (!stmt || stmt->column_count() != kRowidColumn + 1) return false;

        std::vector<KeptRow> rows;
        rows.reserve(rows_.size());
        bool changed = false;
        bool regrouped = false;  // rows came, went or changed owner
        std::size_t unowned = 0;
        std::size_t unpositioned = 0;
        std::size_t old = 0;
        std::string pack;
        for (;;) {
            auto more = stmt->step();
            if (!more) return false;
            if (!*more) break;
            sqlite3_stmt* raw = stmt->raw();
            const std::int64_t rowid = sqlite3_column_int64(raw, kRowidColumn);
            while (old < rows_.size() && rows_[old].rowid < rowid) {
                ++old;
                regrouped = true;
            }
            const bool known = old < rows_.size() && rows_[old].rowid == rowid;
            if (known && same_pack(rows_[old].pack, raw)) {
                // Nearly every row: compared where it lies, never copied.
                rows.push_back(std::move(rows_[old++]));
            } else if (known) {
                KeptRow& kept = rows_[old++];
                const bool was_owned = kept.owned;
                const std::string previous_owner(kept.owner);
                pack.clear();
                for (int c = 0; c < kScannedColumns; ++c) pack_cell(pack, sqlite3_column_value(raw, c));
                std::swap(kept.pack, pack);
                kept.read_keys();
                kept.json = {};
                changed = true;
                if (kept.owned != was_owned || kept.owner != previous_owner) regrouped = true;
                rows.push_back(std::move(kept));
            } else {
                KeptRow row;
                row.rowid = rowid;
                for (int c = 0; c < kScannedColumns; ++c) pack_cell(row.pack, sqlite3_column_value(raw, c));
                row.read_keys();
                rows.push_back(std::move(row));
                regrouped = true;
            }
            if (!rows.back().owned) ++unowned;
            if (!rows.back().positioned) ++unpositioned;
        }
        if (old < rows_.size()) regrouped = true;
        rows_ = std::move(rows);
        unowned_ = unowned;
        unpositioned_ = unpositioned;
        data_version_ = *version;
        changes_ = changes;
        loaded_ = true;
        if (changed || regrouped) ++generation_;
        if (regrouped) order_valid_ = false;
        return true;
    }

    // The owner's rows in the listing's order: the last order again while no
    // row came, went or changed hands, re-sorted only when it no longer holds.
    const std::vector<std::uint32_t>& order_for(std::optional<std::string_view> owner) {
        const bool same_owner = order_owner_.has_value() == owner.has_value() && (!owner || *order_owner_ == *owner);
        if (!order_valid_ || !same_owner) {
            order_.clear();
            for (std::uint32_t i = 0; i < rows_.size(); ++i) {
                const KeptRow& row = rows_[i];
                if (row.owned == owner.has_value() && (!owner || row.owner == *owner)) order_.push_back(i);
            }
            order_owner_ = owner ? std::optional<std::string>(*owner) : std::nullopt;
            order_valid_ = true;
        }
        const auto before = [&](std::uint32_t a, std::uint32_t b) { return listed_before(rows_[a], rows_[b]); };
        if (!std::ranges::is_sorted(order_, before)) std::ranges::sort(order_, before);
        return order_;
    }

    SharedText written(std::optional<std::string_view> owner, JsonForm form) {
        auto& slot = written_[form == JsonForm::Ui ? 0 : 1];
        const bool same_owner =
            slot && slot->owner.has_value() == owner.has_value() && (!owner || *slot->owner == *owner);
        if (slot && same_owner && slot->generation == generation_) return slot->text;

        const auto& order = order_for(owner);
        const std::size_t at = form == JsonForm::Ui ? 0 : 1;
        std::size_t size = 2 + order.size();
        Cells cells;
        Cell owner_cell;
        for (const std::uint32_t i : order) {
            KeptRow& row = rows_[i];
            if (!row.json[at]) {
                std::string piece;
                RowWriter writer(form, piece);
                unpack(row.pack, cells, owner_cell);
                if (!writer.write_row(cells)) return nullptr;
                row.json[at] = std::move(piece);
            }
            size += row.json[at]->size();
        }
        // The last text's memory again when nobody holds that text any more (no
        // one can take it but through this slot, under the lock): a long list
        // is not laid out in fresh pages after every change.
        std::string out;
        if (slot && slot->text.use_count() == 1) {
            out = std::move(*slot->text);
            out.clear();
        }
        out.reserve(size);
        out += '[';
        for (std::size_t n = 0; n < order.size(); ++n) {
            if (n > 0) out += ',';
            out += *rows_[order[n]].json[at];
        }
        out += ']';
        slot = Written{owner ? std::optional<std::string>(*owner) : std::nullopt, generation_,
                       std::make_shared<std::string>(std::move(out))};
        return slot->text;
    }

    // At exit, so the file's last connection still folds its log in; never
    // in a forked child, whose closing would act on the parent's files.
    void close() {
        std::lock_guard lock(mutex_);
        if (owner_pid_ != ::getpid()) return;
        closed_ = true;
        reset();
    }

    std::mutex mutex_;
    const pid_t owner_pid_ = ::getpid();
    bool closed_ = false;
    std::string path_;
    std::optional<Connection> conn_;
    bool loaded_ = false;
    std::int64_t data_version_ = 0;
    std::int64_t changes_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<KeptRow> rows_;
    std::size_t unowned_ = 0;
    std::size_t unpositioned_ = 0;
    std::optional<std::string> order_owner_;
    std::vector<std::uint32_t> order_;
    bool order_valid_ = false;
    std::array<std::optional<Written>, 2> written_;
};

}  // namespace

SharedText kept_projects_json(std::optional<std::string_view> owner, JsonForm form) {
    return KeptListings::instance().listing(owner, form);
}

}  // namespace vo::db::projects
