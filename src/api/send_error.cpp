/*
 * Turns a failed send into the AppError the rest of the program handles. into_app_error dispatches
 * on the kind of failure; for an HTTP failure it first looks for known error envelopes in the body
 * and then falls back on the status code. The two parsers each read their own small envelope and
 * return nothing when the body is not JSON, has another shape or names another code, so an
 * unfamiliar body never hides the original failure: the caller just goes on to its next case.
 */
#include "api/send_error.hpp"

#include "foundation/json/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace vo::api {
namespace json = foundation::json;
using model::ErrorCode;

namespace {

// These two texts stand in when the service's message is missing or holds nothing but whitespace.
constexpr std::string_view kNotLinkedDefault =
    "This needs a linked SideFX account. Link your SideFX account to continue.";
constexpr std::string_view kReauthDefault =
    "Your SideFX login needs to be renewed. Re-link your SideFX account to continue.";

// The message is optional here, because a default text exists for each link error; the code alone
// is enough to recognise one.
struct LinkErrorBody {
    std::string code;
    std::optional<std::string> message;
};
struct LinkEnvelope {
    LinkErrorBody error;
};

json::Result<void> read_json(const json::Value& v, LinkErrorBody& out) {
    return json::read_struct(v, "ApiErrorBody", {json::field("code", out.code), json::field("message", out.message)});
}
json::Result<void> read_json(const json::Value& v, LinkEnvelope& out) {
    return json::read_struct(v, "Envelope", {json::field("error", out.error)});
}

// Stricter than LinkErrorBody: the message must be present, since no default text exists for it.
// `details` stays raw JSON because its shape depends on the code, which is checked first.
struct StructuredErrorBody {
    std::string code;
    std::string message;
    std::optional<json::Value> details;
};
struct StructuredEnvelope {
    StructuredErrorBody error;
};
struct PackageNotPublishableDetails {
    std::vector<model::PublishBlocker> blockers;
};

json::Result<void> read_json(const json::Value& v, StructuredErrorBody& out) {
    return json::read_struct(
        v, "ApiErrorBody",
        {json::field("code", out.code), json::field("message", out.message), json::field("details", out.details)});
}
json::Result<void> read_json(const json::Value& v, StructuredEnvelope& out) {
    return json::read_struct(v, "Envelope", {json::field("error", out.error)});
}
json::Result<void> read_json(const json::Value& v, PackageNotPublishableDetails& out) {
    return json::read_struct(v, "PackageNotPublishableDetails",
                             {json::custom_field("blockers", json::Presence::Required, [&out](const json::Value& b) {
                                 // The blockers have their own reader, so its error is passed on
                                 // as this field's error and `out` is changed only on success.
                                 auto list = model::read_publish_blockers(b);
                                 if (!list) return json::Result<void>(std::unexpected(std::move(list.error())));
                                 out.blockers = std::move(*list);
                                 return json::Result<void>();
                             })});
}

// Decodes one UTF-8 code point at `i`; an invalid byte reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length; a byte that cannot lead a sequence counts as
    // one.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below inside the string.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each further byte adds six bits. For E3 80 80 the lead gives 3, then 0xC0, then 0x3000, the
    // ideographic space.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Covers more than ASCII, so a message made only of no-break spaces counts as blank. The
// zero-width space U+200B is not in the set and counts as visible.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The loop has no increment because next_code_point moves `i` forward by at least one byte. An
// empty text gives false.
bool has_visible_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (!is_unicode_space(next_code_point(s, i))) return true;
    return false;
}

AppError make_error(ErrorCode code, std::string message, std::optional<std::uint16_t> status) {
    return AppError(code, std::move(message), status);
}

}  // namespace

// The status is only recorded in the error, not tested, so a link error is recognised under any
// status. Both codes map to SidefxNotLinked; the flag in the details is what separates a login to
// renew (true) from an account never linked (false).
std::optional<AppError> parse_sidefx_error(std::string_view body, std::uint16_t status) {
    auto envelope = json::read_text<LinkEnvelope>(body);
    if (!envelope) return std::nullopt;
    bool reauth;
    std::string_view fallback;
    if (envelope->error.code == "SIDEFX_NOT_LINKED") {
        reauth = false;
        fallback = kNotLinkedDefault;
    } else if (envelope->error.code == "SIDEFX_REAUTH_REQUIRED") {
        reauth = true;
        fallback = kReauthDefault;
    } else {
        return std::nullopt;
    }
    const auto& message = envelope->error.message;
    std::string text = message && has_visible_character(*message) ? *message : std::string(fallback);
    return make_error(ErrorCode::SidefxNotLinked, std::move(text), status).with_details(model::SidefxNotLinked{reauth});
}

std::optional<AppError> parse_structured_api_error(std::string_view body) {
    auto envelope = json::read_text<StructuredEnvelope>(body);
    if (!envelope || envelope->error.code != "PACKAGE_NOT_PUBLISHABLE") return std::nullopt;
    const auto& details = envelope->error.details;
    // Without details there are no blockers to list, so the error is left to the general handling.
    if (!details || details->is_null()) return std::nullopt;
    auto parsed = json::read<PackageNotPublishableDetails>(*details);
    if (!parsed) return std::nullopt;
    // The status is fixed at 422 because into_app_error calls this only for that status.
    return make_error(ErrorCode::ApiError, envelope->error.message, 422)
        .with_details(model::PackageNotPublishable{std::move(parsed->blockers)});
}

// Callable only on an expiring SendError, since the visitor moves messages and bodies out of
// `value`.
AppError SendError::into_app_error() && {
    struct Visitor {
        AppError operator()(Unauthorized) const {
            return make_error(ErrorCode::Unauthorized, "Not authenticated", 401);
        }
        AppError operator()(App& app) const { return std::move(app.error); }
        AppError operator()(Network& n) const { return make_error(ErrorCode::NetworkError, std::move(n.message), {}); }
        AppError operator()(Http& h) const {
            // Comes before the status checks, so a 413 or 429 that carries a link error is still
            // reported as one.
            if (auto linked = parse_sidefx_error(h.body, h.status)) return std::move(*linked);
            if (h.status == 413) {
                std::string message = h.body.empty() ? std::string("Upload rejected: payload too large") : h.body;
                return make_error(ErrorCode::PayloadTooLarge, std::move(message), 413)
                    .with_details(model::PayloadTooLarge{});
            }
            if (h.status == 422) {
                // If the body does not match, control falls through to the general ApiError below,
                // which keeps status 422 and the raw body.
                if (auto refused = parse_structured_api_error(h.body)) return std::move(*refused);
            }
            if (h.status == 429)
                return make_error(ErrorCode::RateLimited, "Too many requests, please try again later", 429);
            // The body is moved only here, after the parsers that read it have run.
            return make_error(ErrorCode::ApiError, std::move(h.body), h.status);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace vo::api
