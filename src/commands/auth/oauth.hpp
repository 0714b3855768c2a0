#pragma once
// The browser sign-in: asking the web service for an authorization address,
// the pending anti-forgery state, and trading the callback's code for tokens.

#include "api/client.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::auth {

using model::AppError;

inline constexpr std::string_view kRedirectUri = "vostrelle://callback";
inline constexpr std::string_view kAuthSuccessEvent = "auth-success-event";
inline constexpr std::string_view kOAuthErrorEvent = "o-auth-error";

// The sign-in waiting for its browser callback. Memory only: a callback after
// a restart finds nothing pending.
class OAuthState {
public:
    void set_pending(std::string state);
    // Takes the pending state out (whatever the outcome) and says whether it
    // equals `state`. Compared in constant time, so the callback's timing tells
    // nothing about the pending value; a state is usable once.
    [[nodiscard]] bool consume_matching(std::string_view state);
    [[nodiscard]] std::optional<std::string> pending() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> pending_state_;
};

// A failed sign-in after the browser step, as the UI receives it.
struct OAuthError {
    std::string code;
    std::optional<std::string> description;
    friend bool operator==(const OAuthError&, const OAuthError&) = default;
};
// {"code":…,"description":…}, compact.
[[nodiscard]] std::string oauth_error_payload(const OAuthError& error);

// Asks for the authorization address, keeps the returned state pending and
// returns the address (https only). The state never leaves the backend.
[[nodiscard]] std::expected<std::string, AppError> auth_login_initiate(const api::ApiClient& client, OAuthState& oauth);

// Checks the callback's state against the pending one, trades the code for
// tokens, stores them and records the signed-in user (an account switch
// clears the team caches and drafts).
[[nodiscard]] std::expected<void, OAuthError> auth_exchange_token(std::string_view code, std::string_view state,
                                                                  const api::ApiClient& client, OAuthState& oauth);

// The OAuthError for the text of a failed token reply.
[[nodiscard]] OAuthError parse_token_error(std::string_view text);

}  // namespace vo::commands::auth
