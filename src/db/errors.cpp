#include "db/errors.hpp"

#include <fmt/format.h>

namespace vo::db {

foundation::AppError database_error(std::string message) {
    return foundation::AppError{foundation::ErrorCode::DatabaseError, std::move(message)};
}

foundation::AppError filesystem_error(std::string message) {
    return foundation::AppError{foundation::ErrorCode::FilesystemError, std::move(message)};
}

foundation::AppError sql_error(std::string_view context, const SqlError& error) {
    return database_error(fmt::format("{}: {}", context, error.text()));
}

InitError sql_init_failure(std::string_view context, const SqlError& error) {
    return InitError{sql_error(context, error), is_environmental(error)};
}

}  // namespace vo::db
