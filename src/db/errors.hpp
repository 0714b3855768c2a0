#pragma once
// Building the database's failures in one place: the code and the
// "{step}: {engine text}" form every table operation uses.

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "model/app_error.hpp"

#include <string>
#include <string_view>

namespace vo::db {

[[nodiscard]] model::AppError database_error(std::string message);
[[nodiscard]] model::AppError filesystem_error(std::string message);
// "{context}: {engine text}" with the code database_error.
[[nodiscard]] model::AppError sql_error(std::string_view context, const SqlError& error);

// A start-up step's failure, environmental when the engine blamed the host.
[[nodiscard]] InitError sql_init_failure(std::string_view context, const SqlError& error);

}  // namespace vo::db
