/*
 * Converts the sign-in token records to and from JSON and merges a refresh reply with the already
 * known user into new credentials.
 */
#include "api/types/auth.hpp"

#include <nlohmann/json.hpp>

namespace vo::api {
namespace json = foundation::json;

void to_json(nlohmann::ordered_json& j, const RefreshRequest& request) {
    // The doubled braces make a list holding one name and value pair, which the JSON library turns
    // into an object.
    j = nlohmann::ordered_json{{"refresh_token", request.refresh_token}};
}

json::Result<void> read_json(const json::Value& v, RefreshResponse& out) {
    return json::read_struct(
        v, "RefreshResponse",
        {json::field("access_token", out.access_token), json::field("refresh_token", out.refresh_token),
         json::field("expires_in", out.expires_in), json::field("token_type", out.token_type)});
}

json::Result<void> read_json(const json::Value& v, TokenUser& out) {
    return json::read_struct(v, "TokenUser",
                             {json::field("id", out.id), json::field("email", out.email),
                              json::field("username", out.username), json::field("avatarUrl", out.avatar_url)});
}

// The reply carries no user, so the caller passes the one it holds. With now_seconds 1000 and
// expires_in 3600 the expiry is 4600. The values are positional and must follow the order
// Credentials expects.
Credentials renewed_credentials(const CredentialsUser& user, const RefreshResponse& reply, std::int64_t now_seconds) {
    return Credentials{reply.access_token, reply.refresh_token, saturating_expiry(now_seconds, reply.expires_in),
                       reply.token_type, user};
}

}  // namespace vo::api
