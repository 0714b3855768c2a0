#pragma once
// The account commands: the stored session (read, renewed, redacted for the
// remote API) and what the web service knows of the signed-in user.

#include "api/client.hpp"
#include "api/credentials.hpp"
#include "api/records/organizations.hpp"
#include "api/records/user.hpp"
#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <vector>

namespace vo::commands::auth {

using model::AppError;

// Trades the stored refresh token for new tokens (one attempt, no bearer
// token) and stores them with the stored user. Any other answer of the
// service is "api_error" with its body and status, a refusal included; the
// stored file is then unchanged. A session signed out while the request was
// under way stays signed out.
[[nodiscard]] std::expected<api::Credentials, AppError> auth_refresh_token(const api::ApiClient& client);

// The stored record, tokens included; none when signed out. A file that
// cannot be read or does not parse is internal_error with the read's message
// ("Failed to read credentials file: …" or "Failed to parse credentials: …").
[[nodiscard]] std::expected<std::optional<api::Credentials>, AppError> get_credentials();

// The stored session without its tokens: what the remote API may show.
struct RedactedCredentials {
    std::int64_t expires_at = 0;
    std::string token_type;
    api::CredentialsUser user;

    static constexpr std::string_view kTypeName = "RedactedCredentials";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("expiresAt", &RedactedCredentials::expires_at),
                          json::key("tokenType", &RedactedCredentials::token_type),
                          json::key("user", &RedactedCredentials::user)};
    }
};
[[nodiscard]] std::expected<std::optional<RedactedCredentials>, AppError> get_redacted_credentials();

[[nodiscard]] std::expected<api::FullUserProfile, AppError> user_get_profile(const api::ApiClient& client);
[[nodiscard]] std::expected<std::vector<api::UserLibraryItem>, AppError> user_get_library(const api::ApiClient& client);
// The user's organizations with the first personal one set apart.
[[nodiscard]] std::expected<api::OrgListResult, AppError> org_list(const api::ApiClient& client);

}  // namespace vo::commands::auth
