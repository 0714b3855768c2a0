#pragma once
// Reads the columns of one row in turn and keeps the first failure, so a row
// mapper reads like the column list it maps.

#include "db/sqlite.hpp"
#include "foundation/json_reader.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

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

    // Records a conversion failure unless an earlier one was recorded.
    void fail(SqlError error) {
        if (!error_) error_ = std::move(error);
    }
    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    [[nodiscard]] SqlError error() const { return *error_; }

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

}  // namespace vo::db
