/*
 * Builds the error values that the database code returns, pairing a code with a message.
 */
#include "db/errors.hpp"

#include <fmt/format.h>

namespace vo::db {

model::AppError database_error(std::string message) {
    return model::AppError{model::ErrorCode::DatabaseError, std::move(message)};
}

model::AppError filesystem_error(std::string message) {
    return model::AppError{model::ErrorCode::FilesystemError, std::move(message)};
}

model::AppError sql_error(std::string_view context, const SqlError& error) {
    return database_error(fmt::format("{}: {}", context, error.text()));
}

// The flag is judged from the raw engine error, because the AppError built beside it keeps only
// the text and not the result code.
InitError sql_init_failure(std::string_view context, const SqlError& error) {
    return InitError{sql_error(context, error), is_environmental(error)};
}

}  // namespace vo::db
