#include "commands/auth/account.hpp"

#include "api/endpoints.hpp"
#include "api/types/auth.hpp"
#include "foundation/log/log.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>

namespace vo::commands::auth {

using model::ErrorCode;

namespace {

// One refresh of the stored tokens: the command's own answer, with the
// messages the UI shows for its failures, and the outcome that every call
// waiting for this renewal takes (the client's words for it).
struct OwnRefresh {
    std::expected<api::Credentials, AppError> answer;
    api::RefreshOutcome outcome;
};

OwnRefresh failed(AppError error, std::string outcome_message) {
    return {std::unexpected(std::move(error)), api::RefreshFailed{std::move(outcome_message)}};
}

OwnRefresh refresh_stored(const api::ApiClient& client, const api::Credentials& stored) {
    auto sent = client.send_refresh(stored.refresh_token);
    if (!sent)
        return failed(AppError(ErrorCode::NetworkError, "Token refresh failed: " + sent.error().message),
                      "request failed: " + sent.error().message);
    const std::uint16_t status = sent->status;
    if (status < 200 || status > 299) {
        // The calls waiting for this renewal take the status's verdict (a
        // refusal signs them out); the command itself answers with the reply
        // as the service gave it, and the window judges it by its status.
        api::RefreshOutcome outcome = api::unsuccessful_refresh(status);
        if (sent->body_error)
            return {std::unexpected(
                        AppError(ErrorCode::NetworkError, "Failed to read error response: " + *sent->body_error)),
                    std::move(outcome)};
        return {std::unexpected(
                    AppError(ErrorCode::ApiError, "Token refresh failed: " + api::http::body_text(*sent), status)),
                std::move(outcome)};
    }
    if (sent->body_error)
        return failed(AppError(ErrorCode::InternalError, "Failed to parse refresh response: " + *sent->body_error),
                      "parse failed: " + *sent->body_error);
    auto reply = foundation::json::read_text<api::RefreshResponse>(api::http::body_text(*sent));
    if (!reply)
        return failed(
            AppError(ErrorCode::InternalError, "Failed to parse refresh response: " + reply.error().to_string()),
            "parse failed: " + reply.error().to_string());

    const api::Credentials renewed = api::renewed_credentials(stored.user, *reply, api::unix_now_seconds());
    // Stored only over a session that is still there: a sign-out during the
    // request must not be undone by its late answer.
    auto written = api::renew_stored_credentials([&](const api::Credentials&) { return renewed; });
    if (!written) return failed(AppError(ErrorCode::InternalError, written.error()), written.error());
    if (!*written) return failed(AppError(ErrorCode::Unauthorized, "Not authenticated", 401), "no stored credentials");
    return {renewed, api::RefreshedToken{renewed.access_token}};
}

}  // namespace

std::expected<api::Credentials, AppError> auth_refresh_token(const api::ApiClient& client) {
    auto stored = api::require_credentials();
    if (!stored) return std::unexpected(std::move(stored.error()));

    // Through the client's one refresh in flight: a command refused meanwhile
    // with the old access token waits for this renewal instead of spending the
    // same rotating refresh token a second time (which signs the user out).
    std::optional<std::expected<api::Credentials, AppError>> own;
    const api::RefreshOutcome outcome = client.renew_once(*stored, [&]() -> api::RefreshOutcome {
        auto refreshed = refresh_stored(client, *stored);
        own = std::move(refreshed.answer);
        return std::move(refreshed.outcome);
    });
    if (own) return std::move(*own);

    // Another caller renewed these tokens: its outcome is this one's.
    if (std::holds_alternative<api::RefreshedToken>(outcome)) return api::require_credentials();
    if (std::holds_alternative<api::RefreshRefused>(outcome))
        return std::unexpected(AppError(ErrorCode::Unauthorized, "Not authenticated", 401));
    return std::unexpected(
        AppError(ErrorCode::NetworkError, "Token refresh failed: " + std::get<api::RefreshFailed>(outcome).message));
}

std::expected<std::optional<api::Credentials>, AppError> get_credentials() {
    auto stored = api::read_credentials_internal();
    if (!stored) return std::unexpected(AppError(ErrorCode::InternalError, stored.error()));
    return std::move(*stored);
}

std::expected<std::optional<RedactedCredentials>, AppError> get_redacted_credentials() {
    auto stored = get_credentials();
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<RedactedCredentials>();
    const api::Credentials& c = **stored;
    return std::optional<RedactedCredentials>(RedactedCredentials{c.expires_at, c.token_type, c.user});
}

std::expected<api::FullUserProfile, AppError> user_get_profile(const api::ApiClient& client) {
    auto profile = client.auth_get<api::FullUserProfile>(api::paths::kUserProfile);
    if (!profile) return profile;
    foundation::log::debug("vostrelle_desktop_lib::commands::auth", "[profile] fetched (avatar: {})",
                           profile->avatar_url ? "yes" : "no");
    return profile;
}

std::expected<std::vector<api::UserLibraryItem>, AppError> user_get_library(const api::ApiClient& client) {
    auto library = client.auth_get<api::UserLibraryResponse>(api::paths::kUserLibrary);
    if (!library) return std::unexpected(std::move(library.error()));
    return std::move(library->licenses);
}

std::expected<api::OrgListResult, AppError> org_list(const api::ApiClient& client) {
    auto orgs = client.auth_get<api::OrganizationsResponse>(api::paths::kOrganizations);
    if (!orgs) return std::unexpected(std::move(orgs.error()));
    return api::split_organizations(*orgs);
}

}  // namespace vo::commands::auth
