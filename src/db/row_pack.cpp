/*
 * Turns a projects row into one compact string, tells whether a statement's current row still
 * equals such a string, and splits the string back into cells. pack_cell writes the layout and
 * pack_row adds up its size beforehand, while same_pack and unpack walk it with a running offset,
 * so a change to the layout must be made in all four. They share no state beyond the string and
 * the row they are given.
 */
#include "db/row_pack.hpp"

#include <cstdint>
#include <cstring>

namespace vo::db::projects::detail {
namespace {

constexpr int kPackedColumns = kRowidColumn;  // every column but the rowid goes into a row's pack

// One cell into a pack: its type, then its length and bytes (text, blob) or
// its value (integer, real). Equal packs are equal rows.
void pack_cell(std::string& pack, sqlite3_value* v) {
    // The text "abc" takes 1 + 4 + 3 = 8 bytes, an integer or real 1 + 8 = 9, and NULL its type
    // byte alone. Lengths and numbers go in with the machine's own byte order, and the readers
    // copy them back the same way.
    const int type = sqlite3_value_type(v);
    pack += static_cast<char>(type);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const void* data =
            type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
        // Asked after the text call above, which may convert the value to UTF-8 and so change its
        // byte count.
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

}  // namespace

std::string pack_row(sqlite3_stmt* stmt) {
    // The first pass adds up what pack_cell will write, so one reservation holds the whole row and
    // the appends need not reallocate.
    std::size_t size = 0;
    for (int c = 0; c < kPackedColumns; ++c) {
        sqlite3_value* v = sqlite3_column_value(stmt, c);
        const int type = sqlite3_value_type(v);
        size += 1;
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            // Asked after the text itself, as pack_cell does, so the length is the text's.
            if (type == SQLITE_TEXT) (void)sqlite3_value_text(v);
            size += sizeof(std::uint32_t) + static_cast<std::size_t>(sqlite3_value_bytes(v));
        } else if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
            size += sizeof(std::int64_t);
        }
    }
    std::string pack;
    pack.reserve(size);
    for (int c = 0; c < kPackedColumns; ++c) pack_cell(pack, sqlite3_column_value(stmt, c));
    return pack;
}

bool same_pack(std::string_view pack, sqlite3_stmt* stmt) {
    std::size_t at = 0;
    for (int c = 0; c < kPackedColumns; ++c) {
        sqlite3_value* v = sqlite3_column_value(stmt, c);
        const int type = sqlite3_value_type(v);
        // Integer 1 and real 1.0 already differ here by type, just as their packs would.
        if (at >= pack.size() || static_cast<unsigned char>(pack[at++]) != type) return false;
        if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            const void* data =
                type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
            const auto size = static_cast<std::uint32_t>(sqlite3_value_bytes(v));
            std::uint32_t kept = 0;
            // `at` is at most pack.size() here, so the subtraction cannot wrap; the test must
            // precede the copy of the length.
            if (pack.size() - at < sizeof kept) return false;
            std::memcpy(&kept, pack.data() + at, sizeof kept);
            at += sizeof kept;
            if (kept != size || pack.size() - at < size) return false;
            // SQLite gives a null pointer for a zero-length blob, so the pointer matters only when
            // there are bytes to compare.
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
    // Bytes left over mean the pack holds more than this row does.
    return at == pack.size();
}

// The pack must be a whole one from pack_row, since its types and lengths are taken as they stand.
// The step after the last of `cells` reads the owner, which is packed last.
void unpack(std::string_view pack, Cells& cells, Cell& owner) {
    std::size_t at = 0;
    for (std::size_t c = 0; c < cells.size() + 1; ++c) {
        Cell& cell = c < cells.size() ? cells[c] : owner;
        // Cleared first so that cells reused from another row keep no old text or integer; a NULL
        // sets nothing but the type.
        cell = Cell{};
        cell.type = static_cast<unsigned char>(pack[at++]);
        if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
            std::uint32_t size = 0;
            std::memcpy(&size, pack.data() + at, sizeof size);
            at += sizeof size;
            cell.text = pack.substr(at, size);
            at += size;
        } else if (cell.type == SQLITE_INTEGER || cell.type == SQLITE_FLOAT) {
            // A real passes on only its type, not its value, but the offset still moves over its
            // eight bytes so that the next cell is read from its start.
            if (cell.type == SQLITE_INTEGER) std::memcpy(&cell.integer, pack.data() + at, sizeof cell.integer);
            at += sizeof(std::int64_t);
        }
    }
}

}  // namespace vo::db::projects::detail
