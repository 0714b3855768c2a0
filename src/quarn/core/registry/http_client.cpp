/*
 * Performs GET requests through libcurl and returns either a response, whose body may have failed,
 * or a transport error when no complete head arrived. ClientBuilder checks the default headers and
 * yields a shared const Client. Its get checks the URL, takes a transfer slot and calls get_once
 * until the outcome is final or the attempts run out. Each attempt borrows a pooled handle and
 * gathers the body in a Transfer that curl's callbacks fill. Requests, origin_of and
 * is_loopback_http share parse_url, so they judge a URL alike.
 */
#include "quarn/core/registry/http_client.hpp"

#include "foundation/net/curl.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/text/env_duration.hpp"
#include "quarn/core/registry/transfer_slots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace quarn::core::http {
namespace {

namespace curl = vo::foundation::curl;

// Folds ASCII only, so the process locale has no influence and other bytes stay unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Lets parse_url return early from any check without leaking the curl URL handle.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// `port` is text and holds the scheme's default when the URL names none.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// Parses an absolute http(s) URL that names a host; the error says why not.
std::expected<UrlParts, std::string> parse_url(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url) return std::unexpected("out of memory");
    // curl needs a terminated string, which a string_view does not promise.
    const std::string owned(text);
    // With flags 0 curl does not guess a scheme, so text without one is refused.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(curl_url_strerror(rc));
    // curl allocates the value, so it is copied and then released with curl_free. A part that is
    // missing reads as an empty string.
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
        std::string out(value);
        curl_free(value);
        return out;
    };
    UrlParts parts{ascii_lower(part(CURLUPART_SCHEME, 0)), ascii_lower(part(CURLUPART_HOST, 0)),
                   part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (parts.scheme != "http" && parts.scheme != "https")
        return std::unexpected(fmt::format("URL scheme is not allowed: {}", parts.scheme));
    if (parts.host.empty()) return std::unexpected("empty host");
    return parts;
}

bool is_loopback_host(std::string_view host) {
    // curl keeps the brackets around an IPv6 host, hence "[::1]".
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted form; curl has already normalised other spellings.
    int parts = 0;
    std::string_view rest = host;
    unsigned first = 0;
    while (!rest.empty()) {
        auto dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The number must fill the whole piece and be at most 255, so a name such as "127.example"
        // is not taken for an address.
        if (ec != std::errc{} || end != piece.data() + piece.size() || piece.empty() || value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts == 4 && first == 127;
}

// State of one transfer shared with curl's callbacks.
class Transfer : public curl::Receiver {
public:
    explicit Transfer(BodyPolicy policy) : policy_(policy) {}

    // Tells get_once that the transfer was stopped on purpose, since curl reports such a stop as
    // an error.
    bool skipped_body = false;
    std::string body;

protected:
    bool on_head() override {
        if (policy_ == BodyPolicy::SkipOnError && status() >= 400) {
            // The caller decides on the status alone: stop at the head instead
            // of waiting for a body nobody looks at, which a server that
            // stalls would make last until the time limit.
            skipped_body = true;
            return false;
        }
        return true;
    }
    bool on_body(std::string_view piece) override {
        // curl hands the body over in pieces of varying size, so they are joined in order of
        // arrival.
        body.append(piece);
        return true;
    }

private:
    BodyPolicy policy_;
};

}  // namespace

// A carriage return or line feed would end the header line early. Tab and bytes from 0x80 upwards
// are accepted.
std::expected<void, std::string> check_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return std::unexpected("failed to parse header value");
    }
    return {};
}

// Appends without checking; a bad name or value comes to light in build.
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value, Sensitive sensitive) {
    headers_.push_back({std::move(name), std::move(value), sensitive});
    return *this;
}

// The headers are copied, so the builder can be changed or used again without affecting a client
// already built.
std::expected<std::shared_ptr<const Client>, std::string> ClientBuilder::build() const {
    for (const auto& header : headers_) {
        if (auto ok = check_header_value(header.value); !ok) return std::unexpected(ok.error());
        // A colon ends a header name on the wire, and blanks or line breaks cannot be part of one.
        if (header.name.empty() || header.name.find_first_of(":\r\n \t") != std::string::npos)
            return std::unexpected("invalid HTTP header name");
    }
    return std::shared_ptr<const Client>(new Client(time_limit_, headers_));
}

ClientBuilder client_builder(std::chrono::milliseconds time_limit) {
    ClientBuilder builder(time_limit);
    builder.default_header("User-Agent", std::string(kUserAgent));
    return builder;
}

Client::Client(std::chrono::milliseconds time_limit, std::vector<DefaultHeader> headers)
    : time_limit_(time_limit), headers_(std::move(headers)), pool_(std::make_unique<curl::HandlePool>()) {}

// Defined here, where curl::HandlePool is a complete type, as its unique_ptr needs for
// destruction.
Client::~Client() = default;

std::expected<Response, TransportError> Client::get(const std::string& url, BodyPolicy policy) const {
    // A malformed URL is refused before a slot is requested, so it never waits behind other
    // transfers.
    if (auto parsed = parse_url(url); !parsed)
        return std::unexpected(TransportError{fmt::format("builder error for url ({}): {}", url, parsed.error())});

    auto slot = TransferSlot::acquire();
    for (int attempt = 1;; ++attempt) {
        int code = CURLE_OK;
        auto reply = get_once(url, policy, code);
        // The last attempt returns its reply whatever the code. HTTP statuses play no part: a
        // complete 503 arrives as CURLE_OK, just like a 200.
        if (attempt == kTransferAttempts || !worth_repeating(code)) return reply;
        (void)slot->wait_backoff(attempt);
    }
}

std::expected<Response, TransportError> Client::get_once(const std::string& url, BodyPolicy policy,
                                                         int& code_out) const {
    auto lease = pool_->take();
    if (!lease) return std::unexpected(TransportError{"could not create an HTTP handle"});
    CURL* h = lease.get();

    // The handle refers to `t`, `errors` and `headers` during the transfer, so they must live
    // until curl_easy_perform returns.
    Transfer t(policy);
    curl::ErrorBuffer errors;
    // The time limit is set afresh for each attempt, so a call to get that repeats can last longer
    // than `time_limit_`.
    curl::set_common(h, url, {.total_timeout = time_limit_, .max_redirects = 10}, errors);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Default headers (the Authorization header among them) stay with the
    // host they were meant for when a redirect points elsewhere.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl::attach(h, t);

    curl::Slist headers;
    for (const auto& header : headers_) curl::append_header(headers, header.name, header.value);
    // curl keeps the pointer and does not copy the list, so `headers` must not be freed before the
    // transfer ends.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    code_out = code;
    Response response;
    response.url = url;
    response.status = t.status();
    if (code == CURLE_OK || t.skipped_body) {
        // Clears the error caused by stopping at the head; otherwise get could repeat a request
        // whose answer is already known.
        code_out = CURLE_OK;
        if (!t.skipped_body) response.body = std::move(t.body);
        return response;
    }
    const std::string reason = errors.message(code);
    // The status is known although the body failed, so the caller gets a response with
    // `body_error` set. The partial body is left out.
    if (t.head_complete()) {
        response.body_error = fmt::format("error reading response body for url ({}): {}", url, reason);
        response.time_limit_reached = code == CURLE_OPERATION_TIMEDOUT;
        return response;
    }
    return std::unexpected(TransportError{fmt::format("error sending request for url ({}): {}", url, reason)});
}

std::string status_error(const Response& response) {
    return fmt::format("HTTP status {} for url ({})", vo::foundation::http::status_text(response.status), response.url);
}

// Returns a view into `error`, which the caller must keep alive. "error sending request for url
// (U): timed out" yields "timed out"; text without that shape comes back whole.
std::string_view failure_reason(std::string_view error) {
    constexpr std::string_view kForUrl = "for url (";
    const auto at = error.find(kForUrl);
    if (at == std::string_view::npos) return error;
    // A URL the client sent holds no space, so the first "): " after it ends it.
    const auto end = error.find("): ", at + kForUrl.size());
    if (end == std::string_view::npos) return error;
    // Skips the three characters of "): ".
    return error.substr(end + 3);
}

// Scheme and host are in lower case and the port is always written out, so an https URL without a
// port gives the same text as one with ":443".
std::optional<std::string> origin_of(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts) return std::nullopt;
    return fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
}

// False for a URL that does not parse, and also for https to a loopback host.
bool is_loopback_http(std::string_view url) {
    auto parts = parse_url(url);
    return parts && parts->scheme == "http" && is_loopback_host(parts->host);
}

std::chrono::milliseconds registry_time_limit() {
    return vo::foundation::env_milliseconds("VO_REGISTRY_TIMEOUT_MS", kRegistryTimeLimit);
}

}  // namespace quarn::core::http
