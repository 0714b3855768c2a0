/*
 * Runs both halves of the browser sign-in. auth_login_initiate asks the service for a login
 * address and remembers the state issued with it in OAuthState; auth_exchange_token must find that
 * same state in the callback before it sends the code. The tokens are then written to the
 * credentials store, and last the local database is told which user is signed in. Failures of the
 * first half are AppErrors, while those of the second are OAuthErrors, which oauth_error_payload
 * turns into event JSON.
 */
#include "commands/auth/oauth.hpp"

#include "api/endpoints.hpp"
#include "api/types/auth.hpp"
#include "db/db.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

namespace vo::commands::auth {

namespace json = foundation::json;
using model::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "vostrelle_desktop_lib::commands::auth";
// Upper bound on how much of an unrecognised error body is quoted in a description.
constexpr std::size_t kErrorBodyChars = 500;

struct InitiateLoginResponse {
    std::string auth_url;
    std::string state;
};
json::Result<void> read_json(const json::Value& v, InitiateLoginResponse& out) {
    return json::read_struct(v, "InitiateLoginResponse",
                             {json::field("authUrl", out.auth_url), json::field("state", out.state)});
}

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::string token_type;
    api::TokenUser user;
};
json::Result<void> read_json(const json::Value& v, TokenResponse& out) {
    return json::read_struct(
        v, "TokenResponse",
        {json::field("access_token", out.access_token), json::field("refresh_token", out.refresh_token),
         json::field("expires_in", out.expires_in), json::field("token_type", out.token_type),
         json::field("user", out.user)});
}

// Inner object of a failed exchange's reply; the code becomes the OAuthError's code and the
// message, when there is one, its description.
struct ApiErrorBody {
    std::string code;
    std::optional<std::string> message;
};
json::Result<void> read_json(const json::Value& v, ApiErrorBody& out) {
    return json::read_struct(v, "ApiErrorBody", {json::field("code", out.code), json::field("message", out.message)});
}
struct ApiErrorEnvelope {
    ApiErrorBody error;
};
json::Result<void> read_json(const json::Value& v, ApiErrorEnvelope& out) {
    return json::read_struct(v, "ApiErrorEnvelope", {json::field("error", out.error)});
}

// Failures without a code from the service all share "INTERNAL", so the description alone tells
// them apart.
OAuthError internal(std::string description) { return OAuthError{"INTERNAL", std::move(description)}; }

}  // namespace

void OAuthState::set_pending(std::string state) {
    std::lock_guard lock(mutex_);
    // One slot only: a newer initiation overwrites the older one, whose callback then no longer
    // matches.
    pending_state_ = std::move(state);
}

bool OAuthState::consume_matching(std::string_view state) {
    std::optional<std::string> taken;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the slot whether or not the states match, so each pending state gets a
        // single attempt; after a mismatch a new initiation is needed. The lock covers just the
        // swap, since the comparison works on the local copy.
        taken.swap(pending_state_);
    }
    // Equal lengths must be settled first, because CRYPTO_memcmp reads the same number of bytes
    // from both buffers.
    if (!taken || taken->size() != state.size()) return false;
    // Takes the same time wherever the first difference lies, unlike an ordinary string
    // comparison.
    return CRYPTO_memcmp(taken->data(), state.data(), state.size()) == 0;
}

std::optional<std::string> OAuthState::pending() const {
    std::lock_guard lock(mutex_);
    return pending_state_;
}

std::string oauth_error_payload(const OAuthError& error) {
    // The description key is written even when there is no text, as null:
    // {"code":"INVALID_STATE","description":null}.
    nlohmann::ordered_json j{{"code", error.code},
                             {"description", error.description ? nlohmann::ordered_json(*error.description)
                                                               : nlohmann::ordered_json(nullptr)}};
    // -1 keeps the JSON on one line. The replace handler substitutes U+FFFD for invalid UTF-8,
    // where the default handler would throw on text that came from a link or a reply.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, AppError> auth_login_initiate(const api::ApiClient& client, OAuthState& oauth) {
    const api::JsonBody body(nlohmann::ordered_json{{"redirectUri", kRedirectUri}});
    auto sent = client.send_once("POST", api::paths::kLoginInitiate, &body);
    if (!sent)
        return std::unexpected(AppError(ErrorCode::NetworkError, "Failed to initiate login: " + sent.error().message));
    // The status is judged before the body's read error, so an unreadable error reply is a
    // NetworkError and an unreadable success reply, below, an InternalError.
    if (sent->status < 200 || sent->status > 299) {
        if (sent->body_error)
            return std::unexpected(
                AppError(ErrorCode::NetworkError, "Failed to read error response: " + *sent->body_error));
        return std::unexpected(
            AppError(ErrorCode::ApiError, "Login initiate failed: " + api::http::body_text(*sent), sent->status));
    }
    if (sent->body_error)
        return std::unexpected(
            AppError(ErrorCode::InternalError, "Failed to parse initiate response: " + *sent->body_error));
    auto reply = json::read_text<InitiateLoginResponse>(api::http::body_text(*sent));
    if (!reply)
        return std::unexpected(
            AppError(ErrorCode::InternalError, "Failed to parse initiate response: " + reply.error().to_string()));
    oauth.set_pending(reply->state);
    // The state stays pending even when the address is refused: only a newer
    // initiation or a callback replaces it.
    if (!reply->auth_url.starts_with("https://"))
        return std::unexpected(AppError(ErrorCode::ApiError, "Login initiate returned a non-HTTPS auth URL"));
    return std::move(reply->auth_url);
}

OAuthError parse_token_error(std::string_view text) {
    // A reply such as {"error":{"code":"X","message":"m"}} becomes code "X" with description "m";
    // text of another shape falls through to INTERNAL.
    if (auto envelope = json::read_text<ApiErrorEnvelope>(text))
        return OAuthError{std::move(envelope->error.code), std::move(envelope->error.message)};
    if (text.empty()) return internal("Token exchange failed with an empty response");
    return internal("Token exchange failed: " + std::string(foundation::utf8::first_chars(text, kErrorBodyChars)));
}

std::expected<void, OAuthError> auth_exchange_token(std::string_view code, std::string_view state,
                                                    const api::ApiClient& client, OAuthState& oauth) {
    // Checked before anything is sent, so a callback that does not belong to the pending sign-in
    // costs no request. The state is used up here, even if a later step fails.
    if (!oauth.consume_matching(state))
        return std::unexpected(OAuthError{"INVALID_STATE", "Desktop CSRF state did not match the callback"});

    const api::JsonBody body(nlohmann::ordered_json{{"code", code}, {"state", state}});
    auto sent = client.send_once("POST", api::paths::kToken, &body);
    if (!sent) return std::unexpected(internal("Network error during token exchange: " + sent.error().message));
    if (sent->status < 200 || sent->status > 299)
        return std::unexpected(parse_token_error(sent->body_error ? std::string() : api::http::body_text(*sent)));
    if (sent->body_error) return std::unexpected(internal("Failed to parse token response: " + *sent->body_error));
    auto reply = json::read_text<TokenResponse>(api::http::body_text(*sent));
    if (!reply) return std::unexpected(internal("Failed to parse token response: " + reply.error().to_string()));

    // The reply gives a lifetime relative to now, whereas the stored record needs an expiry that
    // still makes sense when read later.
    const api::Credentials credentials{
        reply->access_token, reply->refresh_token, api::saturating_expiry(api::unix_now_seconds(), reply->expires_in),
        reply->token_type,
        api::CredentialsUser{reply->user.id, reply->user.email, reply->user.username, reply->user.avatar_url}};
    // Storing comes before the database work, so a failure here returns with the account switch
    // not yet begun.
    if (auto stored = api::store_credentials_internal(credentials); !stored)
        return std::unexpected(internal(stored.error()));

    // The sign-in stands even when the database cannot record it.
    auto conn = db::open_connection();
    if (!conn) {
        foundation::log::warn(kLogTarget, "Account-switch handling failed: {}", conn.error().message);
    } else if (auto switched = db::handle_account_switch(*conn, credentials.user.id); !switched) {
        foundation::log::warn(kLogTarget, "Account-switch handling failed: {}", switched.error().message);
    }
    return {};
}

}  // namespace vo::commands::auth
