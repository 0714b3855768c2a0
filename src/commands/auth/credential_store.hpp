#pragma once
// The credentials store as the commands see it. The file functions live with
// the web service client (which must rewrite the file after a token refresh
// and is built before the commands); they are offered here under the names the
// rest of the application uses.

#include "api/credentials.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <functional>

namespace vo::commands::auth {

using api::Credentials;
using api::credentials_file_path;
using api::CredentialsUser;
using api::current_user_id;
using api::read_credentials_internal;
using api::require_credentials;
using api::store_credentials_internal;

// Rebuilds the tray menu, whose recent projects belong to the signed-in user.
using TrayRebuild = std::function<std::expected<void, model::AppError>()>;

// Sign-out: removes credentials.json when it exists, then rebuilds the tray
// (a failed rebuild is only logged). Nothing else changes: no call to the web
// service, the database and the pending sign-in are left as they are.
[[nodiscard]] std::expected<void, model::AppError> clear_credentials(const TrayRebuild& rebuild_tray);

}  // namespace vo::commands::auth
