#pragma once
// ApiClient: the one client of the product's web service. Every call made on
// the signed-in user's behalf goes through `send_with_auth_raw`: the bearer
// token from the stored credentials, up to three attempts with back-off and
// the service's Retry-After hint, one token refresh after a 401 (shared by all
// calls that meet the 401 together, or that start while it is under way), and
// every failure mapped to an AppError.
//
// Typed calls read the 2xx body as one JSON value into a record:
//
//   auto orgs = client.auth_get<OrganizationsResponse>(paths::kOrganizations);
//   auto team = client.auth_post<Team>(paths::organization_teams(org), nlohmann::ordered_json(request));
//
// where the record has `read_json(const foundation::json::Value&, T&)` (see
// foundation/json/json_reader.hpp); `nlohmann::json` or `foundation::json::Value`
// read any JSON value. Uploads and downloads that need streaming and progress
// build an `http::Request` with `request_to(...)` and send it with `http()`.

#include "api/credentials.hpp"
#include "api/send_error.hpp"
#include "api/transport.hpp"
#include "foundation/json/json_reader.hpp"
#include "model/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vo::api {

inline constexpr std::string_view kLogTarget = "vostrelle_desktop_lib::api";

// Waits between attempts; tests replace it to run fast and record the waits.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// A request body, written once as compact JSON.
class JsonBody {
public:
    JsonBody(const nlohmann::json& value);          // NOLINT: implicit on purpose
    JsonBody(const nlohmann::ordered_json& value);  // NOLINT
    // Text that is already compact JSON.
    static JsonBody from_text(std::string text);

    [[nodiscard]] const std::string& text() const { return text_; }

private:
    JsonBody() = default;
    std::string text_;
};

// The service origin: VO_API_BASE_URL when set (tests), else the built-in one.
// An override that is not https, and not plain http to a loopback address, is
// refused so that the access token can never travel in the clear.
[[nodiscard]] std::string default_base_url();

// How long one renewal of the stored tokens may take: the client's whole-request
// limit of 60 s, or VO_API_RENEWAL_TIMEOUT_MS when that is a positive whole
// number of milliseconds below it (tests).
[[nodiscard]] std::chrono::milliseconds default_renewal_timeout();

struct ApiClientOptions {
    std::string base_url = default_base_url();
    http::ClientOptions http;  // connect 30 s, whole request 60 s
    // The one limit of a token renewal: the call that sends the refresh and
    // every call waiting for it are held no longer than this, together.
    std::chrono::milliseconds renewal_timeout = default_renewal_timeout();
    Sleeper sleeper;  // none: the thread sleeps
};

// The outcome of one token refresh.
struct RefreshedToken {
    std::string access_token;
};
struct RefreshRefused {};
struct RefreshFailed {
    std::string message;
};
using RefreshOutcome = std::variant<RefreshedToken, RefreshRefused, RefreshFailed>;

// Whether the refresh endpoint's answer turns the refresh token down, by its
// status alone (the body is never read for it): any 4xx but 404, 407, 408 and
// 429, which a proxy, a gateway or a rate limit gives in the service's place
// and which say nothing of the token. The window applies the same rule
// (refreshRefused in ui/src/stores/account.ts).
[[nodiscard]] bool refuses_refresh_token(std::uint16_t status);

// The outcome of a refresh answered with a status outside 200 to 299: a
// refusal when the status refuses the token, else "server returned <status>".
[[nodiscard]] RefreshOutcome unsuccessful_refresh(std::uint16_t status);

// The wait after a busy answer: Retry-After in whole seconds (optional "+",
// digits only, at most 60 s), else 500 ms x 2^attempt.
[[nodiscard]] std::chrono::milliseconds retry_after_delay(const http::Headers& headers, std::uint32_t attempt);

namespace detail {
// The body of a 2xx reply as text; a read failure is logged and becomes
// "Failed to read response: {}".
[[nodiscard]] std::expected<std::string, model::AppError> reply_text(const http::Response& response,
                                                                     std::string_view method, std::string_view path);
// Logs the parse failure and returns "Failed to parse response: {}".
[[nodiscard]] model::AppError parse_failure(std::string_view method, std::string_view path, std::size_t body_bytes,
                                            const std::string& reader_error);
}  // namespace detail

// Reads the body of a 2xx reply as exactly one JSON value of type T.
template <typename T>
[[nodiscard]] std::expected<T, model::AppError> parse_json(const http::Response& response, std::string_view method,
                                                           std::string_view path) {
    auto text = detail::reply_text(response, method, path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = foundation::json::read_text<T>(*text);
    if (!value) return std::unexpected(detail::parse_failure(method, path, text->size(), value.error().to_string()));
    return std::move(*value);
}

class ApiClient {
public:
    explicit ApiClient(ApiClientOptions options = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] const http::Client& http() const { return http_; }
    // A request for base URL + path, with nothing else set.
    [[nodiscard]] http::Request request_to(std::string_view method, std::string_view path) const;

    // One request with up to three attempts. A token adds "Authorization: Bearer";
    // a body adds "Content-Type: application/json". POST and PATCH are sent
    // again only when an attempt never reached the server.
    [[nodiscard]] std::expected<http::Response, SendError> try_send_raw(std::string_view method, std::string_view path,
                                                                        std::optional<std::string_view> token,
                                                                        const JsonBody* body) const;

    // try_send_raw with the stored access token, one refresh and one repeat after a 401.
    [[nodiscard]] std::expected<http::Response, model::AppError> send_with_auth_raw(
        std::string_view method, std::string_view path, const JsonBody* body = nullptr) const;

    // Trades the refresh token for new tokens and stores them (user kept).
    [[nodiscard]] RefreshOutcome try_refresh_token(std::string_view refresh_token) const;

    // The refresh request itself: POST /v1/auth/refresh with {"refresh_token"},
    // one attempt, no bearer token, within the renewal limit.
    [[nodiscard]] std::expected<http::Response, http::TransportError> send_refresh(
        std::string_view refresh_token) const;

    // Runs `refresh` to renew the stored tokens `used`, unless they are being
    // renewed already (that refresh's outcome is shared) or have been (the
    // stored access token is the outcome). Every refresh in the process, by
    // any client, passes here, so a rotating refresh token is spent once and
    // the renewed token reaches every caller.
    [[nodiscard]] RefreshOutcome renew_once(const Credentials& used,
                                            const std::function<RefreshOutcome()>& refresh) const;

    // How many calls of the process wait for a renewal right now.
    [[nodiscard]] std::size_t calls_waiting_for_renewal() const;

    // One unauthenticated attempt (sign-in, token exchange, refresh): no
    // bearer token, no retry, no refresh.
    [[nodiscard]] std::expected<http::Response, http::TransportError> send_once(std::string_view method,
                                                                                std::string_view path,
                                                                                const JsonBody* body) const;

    template <typename T>
    [[nodiscard]] std::expected<T, model::AppError> auth_get(std::string_view path) const {
        return read_reply<T>("GET", path, nullptr);
    }
    template <typename T>
    [[nodiscard]] std::expected<T, model::AppError> auth_post(std::string_view path, const JsonBody& body) const {
        return read_reply<T>("POST", path, &body);
    }
    template <typename T>
    [[nodiscard]] std::expected<T, model::AppError> auth_put(std::string_view path, const JsonBody& body) const {
        return read_reply<T>("PUT", path, &body);
    }
    template <typename T>
    [[nodiscard]] std::expected<T, model::AppError> auth_patch(std::string_view path, const JsonBody& body) const {
        return read_reply<T>("PATCH", path, &body);
    }
    template <typename T>
    [[nodiscard]] std::expected<T, model::AppError> auth_delete_json(std::string_view path) const {
        return read_reply<T>("DELETE", path, nullptr);
    }
    // Any 2xx is a success; the reply body is not read.
    [[nodiscard]] std::expected<void, model::AppError> auth_delete(std::string_view path) const;

private:
    template <typename T>
    std::expected<T, model::AppError> read_reply(std::string_view method, std::string_view path,
                                                 const JsonBody* body) const {
        auto response = send_with_auth_raw(method, path, body);
        if (!response) return std::unexpected(std::move(response.error()));
        return parse_json<T>(*response, method, path);
    }

    // The refresh after a 401, shared by every call that met a 401 with the same tokens.
    RefreshOutcome refresh_after_unauthorized(const Credentials& used) const;
    // The outcome of a renewal of `used` that was under way, waited for; none when there was none.
    std::optional<RefreshOutcome> joined_renewal(const Credentials& used) const;
    // The request sent once more with the renewed token, or the renewal's failure.
    std::expected<http::Response, model::AppError> after_renewal(const RefreshOutcome& outcome, std::string_view method,
                                                                 std::string_view path, const JsonBody* body) const;
    void sleep(std::chrono::milliseconds wait) const;

    struct RefreshGate;
    std::string base_url_;
    http::Client http_;
    std::chrono::milliseconds renewal_timeout_;
    Sleeper sleeper_;
    // Shared by every client: the stored tokens are the process's, not one client's.
    std::shared_ptr<RefreshGate> gate_;
};

}  // namespace vo::api
