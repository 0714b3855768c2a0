/*
 * Carries a sign-in link from its arrival to a stored session. dispatch_deep_link drops a repeated
 * link, splits the others with read_callback_url, and then posts the exchange to the runtime,
 * emits an error event, or just logs. The posted task, handle_oauth_callback, trades code and
 * state through auth_exchange_token, rebuilds the tray and emits the success event last. The last
 * link is process-wide behind a mutex; the client, the pending sign-in, the event sink and the
 * tray hook come from the context.
 */
#include "commands/auth/deep_link.hpp"

#include "api/client.hpp"
#include "commands/auth/oauth.hpp"
#include "foundation/events.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/task_runtime.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vo::commands::auth {

namespace log = foundation::log;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::deep_link";
constexpr std::string_view kScheme = "vostrelle://";

std::mutex g_last_mutex;
std::optional<std::string> g_last_dispatched;

// True when `url` repeats the last accepted link; otherwise records it.
bool is_repeat(const std::string& url) {
    // Comparing and recording share one lock, so two simultaneous deliveries of the same link
    // cannot both pass.
    std::lock_guard lock(g_last_mutex);
    // An unset optional never equals a string, so the first link passes. Only the latest link is
    // kept: A, A, B, A dispatches the first A, then B, then A again.
    if (g_last_dispatched == url) return true;
    g_last_dispatched = url;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a space, "%XY" a byte; a "%"
// without two hex digits stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // For "%2B" this is 2 * 16 + 11 = 43, the byte "+".
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Steps over both digits, so a decoded "+" or "%" is not decoded a second time.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    // Flags of 0 leave percent-escapes in place; the query must be split at "&" and "=" before
    // form_decode runs, or an escaped "%26" would end a value early.
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    // libcurl allocated the text, so it is copied and then released with curl_free.
    curl_free(text);
    return out;
}

}  // namespace

TrayRebuild tray_rebuild_of(const table::Context& ctx) {
    // An empty function means there is nothing to rebuild; callers test it before calling.
    if (ctx.state == nullptr) return {};
    if (auto* hook = ctx.state->try_get<TrayRebuildHook>()) return hook->rebuild;
    return {};
}

void emit_sign_in_event(const table::Context& ctx, std::string_view event, std::string_view payload_json) {
    if (ctx.state == nullptr) return;
    if (auto* events = ctx.state->try_get<foundation::events::AppEvents>())
        (void)events->sink().deliver(event, payload_json);
}

std::optional<std::string> url_from_event_payload(std::string_view payload) {
    auto value = foundation::json::parse(payload);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        auto urls = foundation::json::read<std::vector<std::string>>(*value);
        if (urls) {
            for (auto& url : *urls)
                if (url.starts_with(kScheme)) return std::move(url);
            return std::nullopt;
        }
    }
    if (value->is_string() && value->as_string().starts_with(kScheme)) return value->as_string();
    return std::nullopt;
}

CallbackQuery read_callback_url(const std::string& url) {
    CallbackQuery out;
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) {
        out.parse_error = "out of memory";
        return out;
    }
    // Without this flag libcurl rejects schemes it has no protocol handler for, and "vostrelle" is
    // one.
    const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        out.parse_error = curl_url_strerror(rc);
        return out;
    }
    out.parsed = true;
    out.path = url_part(handle.get(), CURLUPART_PATH).value_or("");
    const std::string query = url_part(handle.get(), CURLUPART_QUERY).value_or("");
    std::string_view rest(query);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // Advances before the pair is examined, so the skip of an empty pair, as in "a=1&&b=2",
        // cannot loop forever.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = form_decode(pair.substr(0, eq));
        // A key without "=" yields an empty but present value, which still fills its slot.
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        auto take = [&](std::optional<std::string>& slot) {
            // The first value wins: "code=a&code=b" keeps "a".
            if (!slot) slot = std::move(value);
        };
        if (key == "code") take(out.code);
        else if (key == "state") take(out.state);
        else if (key == "error") take(out.error);
        else if (key == "error_description") take(out.error_description);
    }
    return out;
}

void dispatch_deep_link(const table::Context& ctx, const std::string& url) {
    if (is_repeat(url)) {
        log::debug(kTarget, "Deep link already handled; ignoring duplicate delivery");
        return;
    }
    CallbackQuery q = read_callback_url(url);
    if (!q.parsed) log::warn(kTarget, "Failed to parse OAuth deep-link URL: {}", q.parse_error);
    // Code and state are tested before the error, so a link carrying all three starts an exchange.
    if (q.code && q.state) {
        log::info(kTarget, "Deep link carries an OAuth code; exchanging for tokens");
        // The task can outlive this call, so it owns a copy of the context and the moved strings
        // instead of references.
        foundation::Runtime::global().post(
            [ctx, code = std::move(*q.code), state = std::move(*q.state)] { handle_oauth_callback(ctx, code, state); });
        return;
    }
    if (q.error) {
        log::warn(kTarget, "Deep link carries an OAuth error: {}", *q.error);
        OAuthError error{std::move(*q.error), std::nullopt};
        // An empty description counts as none and reaches the UI as null.
        if (q.error_description && !q.error_description->empty()) error.description = std::move(q.error_description);
        emit_sign_in_event(ctx, kOAuthErrorEvent, oauth_error_payload(error));
        return;
    }
    log::warn(kTarget, "Deep link has neither an auth code nor an error (path {}); ignoring",
              q.parsed ? q.path : std::string("<unparsed>"));
}

void handle_oauth_callback(const table::Context& ctx, const std::string& code, const std::string& state) {
    auto& client = ctx.state->get<api::ApiClient>();
    auto& oauth = ctx.state->get<OAuthState>();
    auto exchanged = auth_exchange_token(code, state, client, oauth);
    if (!exchanged) {
        log::warn(kTarget, "OAuth token exchange failed: {}", exchanged.error().code);
        emit_sign_in_event(ctx, kOAuthErrorEvent, oauth_error_payload(exchanged.error()));
        return;
    }
    // By now the exchange has stored the new credentials, so the rebuilt menu can reflect the new
    // user. A failed rebuild does not stop the success event.
    if (auto rebuild = tray_rebuild_of(ctx)) {
        if (auto rebuilt = rebuild(); !rebuilt)
            log::warn(kTarget, "Tray rebuild after login failed: {}", rebuilt.error().message);
    }
    log::info(kTarget, "OAuth token exchange succeeded; signed in");
    emit_sign_in_event(ctx, kAuthSuccessEvent, "null");
}

}  // namespace vo::commands::auth
