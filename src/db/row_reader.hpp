#pragma once
// Reading query results: the columns of one row in turn, keeping the first
// failure, so a row mapper reads like the column list it maps; and the walk
// over every row of a selection with its rule for a row that will not map.

#include "db/errors.hpp"
#include "db/sqlite.hpp"
#include "foundation/json/json_reader.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vo::db {

class RowReader {
public:
    explicit RowReader(const Statement& row) : row_(row) {}

    std::string text(int i) { return take(row_.text(i)); }
    std::optional<std::string> optional_text(int i) { return take(row_.optional_text(i)); }
    std::int32_t int32(int i) { return take(row_.int32(i)); }
    std::int64_t int64(int i) { return take(row_.int64(i)); }
    std::optional<std::int32_t> optional_int32(int i) { return take(row_.optional_int32(i)); }
    bool boolean(int i) { return take(row_.boolean(i)); }

    // The text at `i` converted by `parse` (text -> std::expected<T, AppError>);
    // a refusal is a conversion failure at `i` carrying the parser's message.
    template <typename Parse>
    auto parsed(int i, Parse&& parse) {
        using T = typename std::invoke_result_t<Parse, std::string_view>::value_type;
        auto raw = text(i);
        if (error_) return T{};
        return convert<T>(i, parse(raw));
    }
    // The same for a nullable column: NULL is nothing, never a failure.
    template <typename Parse>
    auto optional_parsed(int i, Parse&& parse) {
        using T = typename std::invoke_result_t<Parse, std::string_view>::value_type;
        auto raw = optional_text(i);
        if (error_ || !raw) return std::optional<T>{};
        return std::optional<T>(convert<T>(i, parse(*raw)));
    }

    // Records a conversion failure unless an earlier one was recorded.
    void fail(SqlError error) {
        if (!error_) error_ = std::move(error);
    }
    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    [[nodiscard]] SqlError error() const { return *error_; }
    // The mapped row, or the first failure met while reading it.
    template <typename T>
    [[nodiscard]] SqlResult<T> finish(T value) const {
        if (error_) return std::unexpected(*error_);
        return value;
    }

    // Reads JSON text strictly into `out`; `describe` turns the reader's
    // message into the row's conversion message at `column`.
    template <typename T, typename Describe>
    void json(const std::string& text, int column, T& out, Describe&& describe) {
        if (error_) return;
        auto parsed = foundation::json::read_text<T>(text);
        if (!parsed) return fail(SqlError::conversion(column, describe(parsed.error().to_string())));
        out = std::move(*parsed);
    }

private:
    template <typename T, typename Parsed>
    T convert(int i, Parsed parsed) {
        if (!parsed) {
            fail(SqlError::conversion(i, parsed.error().message));
            return T{};
        }
        return std::move(*parsed);
    }

    template <typename T>
    T take(SqlResult<T> value) {
        if (error_) return T{};
        if (!value) {
            error_ = std::move(value.error());
            return T{};
        }
        return std::move(*value);
    }

    const Statement& row_;
    std::optional<SqlError> error_;
};

// What a walk does with a row its mapper refuses.
enum class BadRow {
    Fail,  // the walk fails with the row message
    Skip,  // the row is passed over; the walk goes on
};

// The contexts of a walk's failures: a failing first step belongs to the
// query, a failing later step or a refused row to the rows.
struct WalkMessages {
    std::string_view query;
    std::string_view row;
};

// Steps through every row of `stmt`, handing `take` each row `map` (const
// Statement& -> SqlResult<T>) accepts. A failing step is an error, never a
// shorter list.
template <typename Map, typename Take>
DbResult<void> for_each_row(Statement& stmt, WalkMessages messages, BadRow bad, Map&& map, Take&& take) {
    for (bool first = true;; first = false) {
        auto row = stmt.step();
        if (!row) return std::unexpected(sql_error(first ? messages.query : messages.row, row.error()));
        if (!*row) return {};
        auto mapped = map(std::as_const(stmt));
        if (!mapped) {
            if (bad == BadRow::Skip) continue;
            return std::unexpected(sql_error(messages.row, mapped.error()));
        }
        take(std::move(*mapped));
    }
}

// The walk above, collecting the mapped rows in order.
template <typename Map>
auto collect_rows(Statement& stmt, WalkMessages messages, BadRow bad, Map&& map)
    -> DbResult<std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type> out;
    auto walked = for_each_row(stmt, messages, bad, std::forward<Map>(map),
                               [&out](auto&& value) { out.push_back(std::forward<decltype(value)>(value)); });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

}  // namespace vo::db
