/*
 * Sends requests to the web service, retries the ones that can be repeated, and renews the stored
 * tokens when they are refused. An authenticated call reads the stored credentials, joins a
 * renewal of those tokens if one is in flight, and otherwise sends the request; a 401 leads to one
 * renewal and one repeat. Renewals meet at a gate shared by the clients of the process, whose
 * mutex guards the marker of the renewal in flight. The call that places the marker sends the
 * refresh with the mutex released, while calls holding the same refresh token wait on a shared
 * future. New tokens are stored before the outcome is published, so a call that arrives after the
 * marker is cleared finds them in the store.
 */
#include "api/client.hpp"

#include "api/types/auth.hpp"

#include "foundation/build_info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/text/env_duration.hpp"
#include "foundation/text/trim.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

namespace vo::api {
namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

// Counts the first send too: one send and at most two repeats.
constexpr std::uint32_t kAttempts = 3;
constexpr std::chrono::milliseconds kBackoffBase{500};
// Bounds how long a server can hold a call between attempts: a Retry-After of 3600 becomes 60 s.
constexpr std::chrono::seconds kRetryAfterCap{60};
// A renewal may take as long as any one request to the service.
constexpr std::chrono::milliseconds kRenewalTimeout{60'000};
// A failure body can be a whole HTML page; the log keeps its start only.
constexpr std::size_t kLogBodyCap = 2048;

// A 500 is not in this set, so it fails the call at once instead of being repeated.
bool is_busy(std::uint16_t status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// POST and PATCH may create or change something on the service each time they arrive.
bool is_idempotent(std::string_view method) { return method != "POST" && method != "PATCH"; }

// A failure body as it goes into one log line (the logger escapes CR and LF).
std::string log_body(std::string_view body) {
    if (body.size() <= kLogBodyCap) return std::string(body);
    // The body is longer than the cap here, so body[cut] is a valid index. The loop steps back
    // over UTF-8 continuation bytes so that no character is split: with a three-byte character at
    // 2047 to 2049, the cut moves from 2048 to 2047 and the character is dropped whole.
    std::size_t cut = kLogBodyCap;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}… ({} bytes)", body.substr(0, cut), body.size());
}

AppError make_client_error(ErrorCode code, std::string message, std::optional<std::uint16_t> status = {}) {
    return AppError(code, std::move(message), status);
}

bool is_loopback_http(std::string_view url) {
    constexpr std::string_view kPrefixes[] = {"http://127.0.0.1", "http://localhost", "http://[::1]"};
    for (auto prefix : kPrefixes) {
        if (!url.starts_with(prefix)) continue;
        auto rest = url.substr(prefix.size());
        if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
    return false;
}

}  // namespace

// Invalid UTF-8 in a string is replaced rather than thrown.
JsonBody::JsonBody(const nlohmann::json& value)
    : text_(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}
// This type keeps keys in the order they were inserted; the overload above writes them sorted.
JsonBody::JsonBody(const nlohmann::ordered_json& value)
    : text_(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {}

// Nothing here parses the text, so malformed JSON would go out as it stands.
JsonBody JsonBody::from_text(std::string text) {
    JsonBody body;
    body.text_ = std::move(text);
    return body;
}

// A refused override leaves the built-in address in place. Trailing slashes are stripped because
// request_to joins base and path by plain concatenation, and paths such as /v1/auth/refresh bring
// their own slash.
std::string default_base_url() {
    std::string url(foundation::build_info::default_api_base_url());
    // A variable that is set but empty counts as unset.
    if (const char* override_url = std::getenv("VO_API_BASE_URL"); override_url && *override_url) {
        std::string_view candidate = override_url;
        if (candidate.starts_with("https://") || is_loopback_http(candidate)) {
            url = candidate;
        } else {
            log::warn(kLogTarget, "Ignoring VO_API_BASE_URL: only https or loopback http is allowed");
        }
    }
    while (url.ends_with('/')) url.pop_back();
    return url;
}

std::chrono::milliseconds default_renewal_timeout() {
    return foundation::env_milliseconds("VO_API_RENEWAL_TIMEOUT_MS", kRenewalTimeout);
}

bool refuses_refresh_token(std::uint16_t status) {
    if (status < 400 || status > 499) return false;
    return status != 404 && status != 407 && status != 408 && status != 429;
}

RefreshOutcome unsuccessful_refresh(std::uint16_t status) {
    // The two outcomes part ways in after_renewal: a refusal ends as an Unauthorized error, a
    // failure as an ApiError that keeps the session. A 400 is a refusal; a 429 or a 500 is a
    // failure.
    if (refuses_refresh_token(status)) return RefreshRefused{};
    return RefreshFailed{"server returned " + foundation::http::status_text(status)};
}

std::chrono::milliseconds retry_after_delay(const http::Headers& headers, std::uint32_t attempt) {
    // Attempts count from 0, giving 500, 1000 and 2000 ms. Capping the shift at 16 keeps it within
    // the width of the 32-bit operand for any attempt number.
    const auto fallback = kBackoffBase * (1u << std::min<std::uint32_t>(attempt, 16));
    auto value = http::find_header(headers, "retry-after");
    if (!value) return fallback;
    for (char c : *value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return fallback;
    // Spaces and tabs are the only white space left to trim: the loop above refused every other control.
    std::string_view text = foundation::text::trim_ascii(*value);
    // Only one sign is dropped: "+5" reads as 5, while "++5" still holds a plus and falls back in
    // the digit loop.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::uint64_t seconds = 0;
    for (char c : text) {
        // The date form of Retry-After ends here as well and gets the fallback wait.
        if (c < '0' || c > '9') return fallback;
        // A number too large for 64 bits gets the fallback, not the cap, since its value is lost.
        if (__builtin_mul_overflow(seconds, 10u, &seconds) ||
            __builtin_add_overflow(seconds, static_cast<std::uint64_t>(c - '0'), &seconds))
            return fallback;
    }
    // The cap is applied while the value is still unsigned, before it becomes a signed duration.
    // 120 gives 60 s, and 0 gives no wait.
    const std::uint64_t cap = static_cast<std::uint64_t>(kRetryAfterCap.count());
    return std::chrono::seconds(std::min(seconds, cap));
}

namespace detail {

std::expected<std::string, AppError> reply_text(const http::Response& response, std::string_view method,
                                                std::string_view path) {
    // The status and the body are judged apart: a reply with a 2xx status may still carry a
    // body_error.
    if (response.body_error) {
        log::warn(kLogTarget, "{} {} body read failed: {}", method, path, *response.body_error);
        return std::unexpected(
            make_client_error(ErrorCode::ApiError, "Failed to read response: " + *response.body_error));
    }
    return http::body_text(response);
}

AppError parse_failure(std::string_view method, std::string_view path, std::size_t body_bytes,
                       const std::string& reader_error) {
    log::warn(kLogTarget, "{} {} response parse failed ({} bytes): {}", method, path, body_bytes, reader_error);
    return make_client_error(ErrorCode::ApiError, "Failed to parse response: " + reader_error);
}

}  // namespace detail

struct ApiClient::RefreshGate {
    // One renewal in flight. The refresh token tells a call whether the renewal concerns its own
    // tokens, and the shared future lets any number of calls read the one outcome.
    struct Flight {
        std::string refresh_token;
        std::shared_future<RefreshOutcome> outcome;
    };
    // Guards current and waiting; it is not held while the refresh request runs.
    std::mutex mutex;
    // Null when no renewal is in flight.
    std::shared_ptr<Flight> current;
    std::size_t waiting = 0;

    // The renewal this call sends: in flight from construction until its
    // outcome is given to the calls waiting for it. However the refresh ends
    // (an exception included), they get an outcome and the marker is cleared,
    // so no later call joins a renewal that will never answer.
    class Renewal {
    public:
        Renewal(RefreshGate& gate, std::string refresh_token) : gate_(gate) {
            flight_ = std::make_shared<Flight>(Flight{std::move(refresh_token), promise_.get_future().share()});
            gate_.current = flight_;  // the caller holds the gate's lock
        }
        // Covers the exits on which finish was not reached, such as a thrown object that is not a
        // std::exception. It takes the gate's mutex, so the thread must not hold that mutex when a
        // Renewal is destroyed unfinished.
        ~Renewal() {
            if (!finished_) finish(RefreshFailed{"renewal stopped"});
        }
        Renewal(const Renewal&) = delete;
        Renewal& operator=(const Renewal&) = delete;

        // May run once only, as a second set_value on the promise throws. Publishing the outcome
        // and clearing the marker under one lock means a new call finds either the flight or an
        // empty marker, never a finished flight still marked.
        void finish(RefreshOutcome outcome) {
            std::lock_guard lock(gate_.mutex);
            promise_.set_value(std::move(outcome));
            finished_ = true;
            if (gate_.current == flight_) gate_.current.reset();
        }

    private:
        RefreshGate& gate_;
        std::promise<RefreshOutcome> promise_;
        std::shared_ptr<Flight> flight_;
        bool finished_ = false;
    };

    // The outcome of `flight`, waited for by a call that did not send it.
    RefreshOutcome wait_for(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Flight>& flight) {
        // Copied before the lock is released. The callers pass gate_->current itself by reference,
        // and finish resets that pointer, so flight must not be touched after the unlock. The copy
        // also keeps the shared outcome alive for the reference taken below.
        const auto outcome = flight->outcome;
        ++waiting;
        lock.unlock();
        const RefreshOutcome& got = outcome.get();
        // The counter needs the lock again, and the caller's unique_lock is handed back locked, as
        // it came.
        lock.lock();
        --waiting;
        return got;
    }
};

ApiClient::ApiClient(ApiClientOptions options)
    : base_url_(std::move(options.base_url)),
      http_(options.http),
      renewal_timeout_(options.renewal_timeout),
      sleeper_(std::move(options.sleeper)),
      gate_([] {
          // Created on first use, with thread-safe initialisation. Each client holds its own
          // shared_ptr, so the gate lives as long as the last client does.
          static const auto process_gate = std::make_shared<RefreshGate>();
          return process_gate;
      }()) {}

ApiClient::~ApiClient() = default;

void ApiClient::sleep(std::chrono::milliseconds wait) const {
    if (sleeper_) sleeper_(wait);
    else std::this_thread::sleep_for(wait);
}

http::Request ApiClient::request_to(std::string_view method, std::string_view path) const {
    http::Request request;
    request.method = std::string(method);
    request.url = base_url_ + std::string(path);
    return request;
}

// The request is built once and sent unchanged on each attempt. An attempt either returns, with a
// response or a final error, or records its failure in last_text and last_status and goes round
// again.
std::expected<http::Response, SendError> ApiClient::try_send_raw(std::string_view method, std::string_view path,
                                                                 std::optional<std::string_view> token,
                                                                 const JsonBody* body) const {
    http::Request request = request_to(method, path);
    if (token) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->text();
    }

    std::string last_text;
    std::optional<std::uint16_t> last_status;
    for (std::uint32_t i = 0; i < kAttempts; ++i) {
        if (i > 0) {
            log::warn(kLogTarget, "Retrying {} {} (attempt {}/{})", method, path, i + 1, kAttempts);
            // 500 ms before the second attempt and 1000 ms before the third.
            sleep(kBackoffBase * (1u << (i - 1)));
        }
        auto sent = http_.send(request);
        if (!sent) {
            const http::TransportError& e = sent.error();
            // Other transport errors end the call at once. So does a POST that timed out after it
            // was sent, while a POST that never left may be repeated.
            const bool transient =
                e.kind == http::TransportErrorKind::Timeout || e.kind == http::TransportErrorKind::Connect;
            // A request that may have reached the server is sent again only when
            // repeating it cannot create or change something twice.
            if (transient && (is_idempotent(method) || !e.request_sent)) {
                log::warn(kLogTarget, "{} {} network error (transient): {}", method, path, e.message);
                last_text = e.message;
                // Forgets the status of an earlier attempt: after a 503 followed by a timeout, the
                // final error must not report 503.
                last_status.reset();
                continue;
            }
            log::warn(kLogTarget, "{} {} network error: {}", method, path, e.message);
            return std::unexpected(SendError{SendError::Network{e.message}});
        }

        const http::Response& response = *sent;
        const std::uint16_t status = response.status;
        // A 401 is never repeated here. A body that parse_sidefx_error can read gives an App
        // error; any other gives Unauthorized, which send_with_auth_raw answers with a renewal.
        if (status == 401) {
            std::string text = http::read_error_body(response);
            if (auto linked = parse_sidefx_error(text, 401)) return std::unexpected(SendError{SendError::App{*linked}});
            return std::unexpected(SendError{SendError::Unauthorized{}});
        }
        if (status >= 200 && status < 300) return std::move(*sent);
        // A busy answer to a POST or PATCH skips this branch and is returned as an Http error
        // straight away, because the request did reach the server.
        if (is_busy(status) && is_idempotent(method)) {
            const auto delay = retry_after_delay(response.headers, i);
            std::string text = http::read_error_body(response);
            log::warn(kLogTarget, "{} {} -> {} (transient): {}", method, path, status, log_body(text));
            last_text = std::move(text);
            last_status = status;
            // The last attempt has nothing to wait for. On earlier ones this wait comes in
            // addition to the back-off at the top of the loop.
            if (i + 1 < kAttempts) sleep(delay);
            continue;
        }
        std::string text = http::read_error_body(response);
        if (status == 403) log::info(kLogTarget, "{} {} -> 403: {}", method, path, log_body(text));
        else log::warn(kLogTarget, "{} {} -> {}: {}", method, path, status, log_body(text));
        return std::unexpected(SendError{SendError::Http{status, std::move(text)}});
    }
    // Reached only when every attempt failed in a repeatable way. Status 0 means the last one got
    // no answer, and the text is then the transport's message.
    return std::unexpected(SendError{SendError::Http{last_status.value_or(0), std::move(last_text)}});
}

std::expected<http::Response, AppError> ApiClient::send_with_auth_raw(std::string_view method, std::string_view path,
                                                                      const JsonBody* body) const {
    auto credentials = require_credentials();
    // Without stored credentials nothing is sent.
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    // Tokens being renewed right now are about to be retired: the call takes
    // that renewal as its own refresh, instead of being refused and renewing
    // again. A renewal that failed fails the call with its error.
    if (auto joined = joined_renewal(*credentials)) return after_renewal(*joined, method, path, body);

    auto first = try_send_raw(method, path, credentials->access_token, body);
    if (first) return std::move(*first);
    if (!first.error().is_unauthorized()) return std::unexpected(std::move(first.error()).into_app_error());
    // Passes on the credentials the refused attempt used, which renew_once compares with the
    // stored ones to see whether they have been replaced since.
    return after_renewal(refresh_after_unauthorized(*credentials), method, path, body);
}

std::expected<http::Response, AppError> ApiClient::after_renewal(const RefreshOutcome& outcome, std::string_view method,
                                                                 std::string_view path, const JsonBody* body) const {
    if (const auto* fresh = std::get_if<RefreshedToken>(&outcome)) {
        // The repeat has its own three attempts but no further renewal: a second 401 becomes the
        // call's error, so a token that keeps being refused cannot cause a loop.
        auto again = try_send_raw(method, path, fresh->access_token, body);
        if (again) return std::move(*again);
        return std::unexpected(std::move(again.error()).into_app_error());
    }
    if (std::holds_alternative<RefreshRefused>(outcome))
        return std::unexpected(make_client_error(ErrorCode::Unauthorized, "Not authenticated", 401));
    // Sound only because the other two alternatives were handled above; a fourth kind of outcome
    // would make this std::get throw.
    const auto& failed = std::get<RefreshFailed>(outcome);
    log::warn(kLogTarget, "Token refresh failed transiently, keeping session: {}", failed.message);
    return std::unexpected(make_client_error(ErrorCode::ApiError, "Token refresh failed: " + failed.message));
}

std::optional<RefreshOutcome> ApiClient::joined_renewal(const Credentials& used) const {
    std::unique_lock lock(gate_->mutex);
    // A renewal of other tokens is ignored, since its result says nothing about the ones this call
    // holds.
    if (!gate_->current || gate_->current->refresh_token != used.refresh_token) return std::nullopt;
    return gate_->wait_for(lock, gate_->current);
}

std::size_t ApiClient::calls_waiting_for_renewal() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->waiting;
}

RefreshOutcome ApiClient::refresh_after_unauthorized(const Credentials& used) const {
    return renew_once(used, [&] { return try_refresh_token(used.refresh_token); });
}

RefreshOutcome ApiClient::renew_once(const Credentials& used, const std::function<RefreshOutcome()>& refresh) const {
    // Joining, checking the store and placing the marker happen under one lock, so two calls
    // refused with the same tokens cannot both start a refresh. If the first has already finished,
    // the second finds a different access token in the store and takes it without a request.
    std::unique_lock lock(gate_->mutex);
    // A refresh for these tokens is under way: share its outcome, so a rotating
    // refresh token is spent once and no caller is signed out by the race.
    if (gate_->current && gate_->current->refresh_token == used.refresh_token)
        return gate_->wait_for(lock, gate_->current);
    // Another call already renewed the tokens this call was refused with.
    if (auto stored = read_credentials_internal(); stored && *stored && (*stored)->access_token != used.access_token)
        return RefreshedToken{(*stored)->access_token};

    // From here until finish, calls with the same refresh token join this renewal.
    RefreshGate::Renewal renewal(*gate_, used.refresh_token);
    // Must come before the refresh: waiting calls need the mutex to join, and finish locks it
    // again, which would deadlock on a mutex this thread still held.
    lock.unlock();
    try {
        RefreshOutcome outcome = refresh();
        renewal.finish(outcome);
        return outcome;
    } catch (const std::exception& e) {
        // The waiting calls get a failure they can report, while the exception itself goes on to
        // the call that ran the refresh.
        renewal.finish(RefreshFailed{fmt::format("renewal stopped: {}", e.what())});
        throw;
    }
}

std::expected<http::Response, http::TransportError> ApiClient::send_once(std::string_view method, std::string_view path,
                                                                         const JsonBody* body) const {
    http::Request request = request_to(method, path);
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->text();
    }
    return http_.send(request);
}

std::expected<http::Response, http::TransportError> ApiClient::send_refresh(std::string_view refresh_token) const {
    const JsonBody body(nlohmann::ordered_json(RefreshRequest{std::string(refresh_token)}));
    http::Request request = request_to("POST", "/v1/auth/refresh");
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.text();
    // Waiting calls block on the future with no time limit of their own, so the limit on this
    // request is what bounds their wait too.
    request.total_timeout = renewal_timeout_;
    return http_.send(request);
}

RefreshOutcome ApiClient::try_refresh_token(std::string_view refresh_token) const {
    auto sent = send_refresh(refresh_token);
    if (!sent) return RefreshFailed{"request failed: " + sent.error().message};
    const std::uint16_t status = sent->status;
    if (status < 200 || status > 299) return unsuccessful_refresh(status);
    if (sent->body_error) return RefreshFailed{"parse failed: " + *sent->body_error};
    // The reply is read in full before the store is touched, so a broken reply leaves the stored
    // credentials as they were.
    auto reply = foundation::json::read_text<RefreshResponse>(http::body_text(*sent));
    if (!reply) return RefreshFailed{"parse failed: " + reply.error().to_string()};

    const std::int64_t now = unix_now_seconds();
    // The user comes from the credentials in the store at this moment, as the callback receives
    // them, and not from the reply.
    auto stored = renew_stored_credentials(
        [&](const Credentials& current) { return renewed_credentials(current.user, *reply, now); });
    if (!stored) return RefreshFailed{stored.error()};
    // With nothing stored to renew, the new tokens are dropped and the refresh counts as failed.
    if (!*stored) return RefreshFailed{"no stored credentials"};
    // Success is reported only once the tokens are stored, which the store check in renew_once
    // relies on.
    return RefreshedToken{reply->access_token};
}

// A body that could not be read does not fail the call, because body_error is not looked at here.
std::expected<void, AppError> ApiClient::auth_delete(std::string_view path) const {
    auto response = send_with_auth_raw("DELETE", path, nullptr);
    if (!response) return std::unexpected(std::move(response.error()));
    return {};
}

}  // namespace vo::api
