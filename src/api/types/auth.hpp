#pragma once
// The token records of the web service's sign-in endpoints. Their top-level
// keys are snake_case; the user object inside the token exchange is camelCase.

#include "api/credentials.hpp"
#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vo::api {

// Body of POST /v1/auth/refresh: exactly {"refresh_token": …}.
struct RefreshRequest {
    std::string refresh_token;
};
void to_json(nlohmann::ordered_json& j, const RefreshRequest& request);

// A successful refresh; all four keys required, others ignored.
struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::string token_type;
};
foundation::json::Result<void> read_json(const foundation::json::Value& v, RefreshResponse& out);

// The user inside the token exchange's answer.
struct TokenUser {
    std::string id;
    std::string email;
    std::optional<std::string> username;
    std::optional<std::string> avatar_url;
};
foundation::json::Result<void> read_json(const foundation::json::Value& v, TokenUser& out);

// The credentials a refresh leaves behind: the reply's tokens and type, an
// expiry of `now_seconds` + "expires_in" (saturating), and the kept user.
[[nodiscard]] Credentials renewed_credentials(const CredentialsUser& user, const RefreshResponse& reply,
                                              std::int64_t now_seconds);

}  // namespace vo::api
