/*
 * Talks to the SideFX web API. A call is a multipart POST to the site's "/api/" path, whose "json"
 * field holds the method name, positional arguments and keywords, with an optional "data" field
 * for a file. sidefx_api_call runs the whole path: call_text writes the JSON, build_form wraps it,
 * the HTTP client sends it, and the status decides between a JSON value and an AppError.
 * reserve_package_name is one such call with fixed arguments. site_address and
 * load_signing_key_for_upload prepare what a caller needs beforehand, the base address and an
 * optional signing key.
 */
#include "commands/authoring/sidefx_store/client.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/text/uuid.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vo::commands::authoring::sidefx_store {

namespace {

using model::AppError;
using model::ErrorCode;
namespace http = api::http;
namespace log = foundation::log;

// Has no trailing slash, because "/api/" is appended to it.
constexpr std::string_view kDefaultSite = "https://www.sidefx.com";

// Tells whether plain http is acceptable for an address, by comparing its text; no name is
// resolved.
bool is_loopback_http(std::string_view url) {
    constexpr std::string_view kPrefixes[] = {"http://127.0.0.1", "http://localhost", "http://[::1]"};
    for (auto prefix : kPrefixes) {
        if (!url.starts_with(prefix)) continue;
        auto rest = url.substr(prefix.size());
        // A matching prefix is not enough, as a longer host name can start with the same letters.
        // A remainder of ".example" is refused, while ":8080/x", "/x" or nothing at all is
        // accepted.
        if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
    return false;
}

// The header's text when it is plain visible ASCII, else empty.
std::string header_text(const http::Response& response, std::string_view name) {
    auto value = http::find_header(response.headers, name);
    if (!value) return {};
    // Bytes above 0x7E fail whether char is signed or not: as negative values they fall below
    // 0x20. A single such byte discards the whole value.
    for (char c : *value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
    return std::string(*value);
}

AppError network(std::string message) { return AppError(ErrorCode::NetworkError, std::move(message)); }

}  // namespace

// An unset, empty or refused variable leaves the default site in place, so the result is never
// empty because of the environment alone.
std::string site_address() {
    std::string site(kDefaultSite);
    if (const char* value = std::getenv("VO_SIDEFX_SITE_URL"); value && *value) {
        std::string_view candidate = value;
        // The SideFX token must never travel in the clear to another host.
        if (candidate.starts_with("https://") || is_loopback_http(candidate)) site = candidate;
        else log::warn(kLogTarget, "Ignoring VO_SIDEFX_SITE_URL: only https or loopback http is allowed");
    }
    while (site.ends_with('/')) site.pop_back();
    // With trailing slashes removed, appending "/api/" gives one slash, and the Referer header
    // carries the same bare form.
    return site;
}

nlohmann::json client_keywords() { return nlohmann::json{{"client_version", kClientVersion}}; }

// Yields compact text such as ["hpack.reserve_package_name",["tool","20.5",false],{...}]. The
// replace handler turns invalid UTF-8 into a replacement character, where the default would throw.
std::string call_text(std::string_view method, const nlohmann::json& positional, const nlohmann::json& keywords) {
    return nlohmann::json::array({method, positional, keywords})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<MultipartForm, std::string> build_form(std::string_view json_text, std::optional<std::string_view> file) {
    // A boundary that occurs in the content would cut a field short.
    std::string boundary;
    // Tries up to eight random boundaries, attempts 0 to 7, and gives up when the counter reaches
    // 8.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 8) return std::unexpected("could not find a boundary absent from the content");
        boundary = "----vostrelle" + foundation::uuid::new_v4();
        if (json_text.find(boundary) == std::string_view::npos &&
            (!file || file->find(boundary) == std::string_view::npos))
            break;
    }
    MultipartForm form{"multipart/form-data; boundary=" + boundary, {}};
    std::string& body = form.body;
    // An estimate to avoid regrowing the body while a large file is appended. The boundary occurs
    // at most three times, so four lengths plus 256 bytes cover the fixed text too.
    body.reserve(json_text.size() + (file ? file->size() : 0) + 4 * boundary.size() + 256);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n";
    body += json_text;
    // This line break belongs to the delimiter that follows, not to the field's content.
    body += "\r\n";
    // Presence decides, not size: an empty but given file still produces a "data" part.
    if (file) {
        body += "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"unnamed.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n";
        body += *file;
        body += "\r\n";
    }
    // The two closing dashes mark the end of the form; without them a receiver would expect
    // another part.
    body += "--" + boundary + "--\r\n";
    return form;
}

std::expected<nlohmann::json, AppError> sidefx_api_call(const StoreClient& store, std::string_view token,
                                                        std::string_view method, const nlohmann::json& positional,
                                                        const nlohmann::json& keywords,
                                                        std::optional<std::string_view> file) {
    // Built before the request, since the Content-Type header must name the same boundary that the
    // body uses.
    auto form = build_form(call_text(method, positional, keywords), file);
    if (!form)
        return std::unexpected(
            AppError(ErrorCode::InternalError, fmt::format("Failed to build multipart: {}", form.error())));

    http::Request request;
    request.method = "POST";
    request.url = store.site + "/api/";
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)},
                       {"Referer", store.site},
                       {"Content-Type", std::move(form->content_type)}};
    request.body = std::move(form->body);
    auto response = store.http.send(request);
    if (!response)
        return std::unexpected(network(fmt::format("SideFX {} failed: {}", method, response.error().message)));

    const std::uint16_t status = response->status;
    if (status == 429) return std::unexpected(network("SideFX rate limit exceeded, please try again later"));
    // Kept apart from other failures as a ValidationError, with the server's text passed on. If
    // the body could not be read, the message ends after the prefix.
    if (status == 422) {
        const std::string body = response->body_error ? std::string() : http::body_text(*response);
        return std::unexpected(AppError(ErrorCode::ValidationError, fmt::format("SideFX: {}", body)));
    }
    if (status >= 200 && status <= 299) {
        // A binary reply is not decoded: the caller gets a JSON null, the same value a literal
        // null body would give. A missing or unprintable content type does not match and goes on
        // to the JSON path.
        if (header_text(*response, "content-type").starts_with("application/octet-stream")) return nlohmann::json();
        std::expected<nlohmann::json, std::string> value = std::unexpected(std::string());
        // Checked before parsing, so a body cut off in transit is reported with its read error and
        // not as malformed JSON.
        if (response->body_error) {
            value = std::unexpected(*response->body_error);
        } else if (auto parsed = foundation::json::read_text<nlohmann::json>(response->body)) {
            value = std::move(*parsed);
        } else {
            value = std::unexpected(parsed.error().to_string());
        }
        if (!value)
            return std::unexpected(
                AppError(ErrorCode::InternalError,
                         fmt::format("Failed to parse SideFX {} response: error decoding response body: {}", method,
                                     value.error())));
        return std::move(*value);
    }
    // Whatever status is left, redirects and server errors included, becomes a NetworkError with
    // the status and body text.
    return std::unexpected(network(fmt::format("SideFX API error ({}): {}", foundation::http::status_text(status),
                                               http::read_error_body(*response))));
}

std::expected<nlohmann::json, AppError> reserve_package_name(const StoreClient& store, std::string_view token,
                                                             std::string_view slug, std::string_view min_houdini) {
    // The positional values are matched by order, so slug, minimum Houdini version and the flag
    // must stay in this sequence. No file is passed, so the form has just its "json" field.
    return sidefx_api_call(store, token, "hpack.reserve_package_name",
                           nlohmann::json::array({slug, min_houdini, false}), client_keywords(), std::nullopt);
}

// Gives no key when there is no home folder, no key file or a key that fails to load. An upload
// then goes on unsigned, so callers must treat an empty result as normal.
std::optional<::quarn::core::SigningKey> load_signing_key_for_upload() {
    const auto home = foundation::paths::user_home_dir();
    if (!home) return std::nullopt;
    const auto path = *home / ".quarn" / "signing-key.bin";
    struct stat st {};
    // Separates a key that was never set up, which is passed over silently, from one that exists
    // but cannot be loaded, which is logged below.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto key = ::quarn::core::load_signing_key(path);
    if (!key) {
        log::warn(kLogTarget, "Failed to load signing key at {}: {} — uploading SideFX archive unsigned", path.string(),
                  key.error().message());
        return std::nullopt;
    }
    return std::move(*key);
}

}  // namespace vo::commands::authoring::sidefx_store
