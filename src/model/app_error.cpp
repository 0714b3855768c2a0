/*
 * Implements the application error value and its text forms. An AppError holds a code, a message,
 * an optional status and optional details, the last owned through a pointer and deep-copied with
 * the error. The to_json functions build the wire form from the inside out, and the IPC text, the
 * ordered tree and the nlohmann hooks all go through them. debug_string gives a separate form with
 * type and field names. The error functions at the end flatten nested exceptions into one line.
 */
#include "model/app_error.hpp"

#include "foundation/json/json_text.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vo::model {

namespace {

// The two spellings of one code: json goes into the wire form, debug into debug_string.
struct CodeNames {
    std::string_view json;
    std::string_view debug;
};

// Looked up by the numeric value of ErrorCode, so position is what ties an entry to its code.
// Inserting or reordering here without the same change to the enumeration gives codes the wrong
// names.
constexpr std::array<CodeNames, 12> kCodeNames{{
    {"unauthorized", "Unauthorized"},
    {"api_error", "ApiError"},
    {"database_error", "DatabaseError"},
    {"filesystem_error", "FilesystemError"},
    {"package_error", "PackageError"},
    {"houdini_error", "HoudiniError"},
    {"network_error", "NetworkError"},
    {"validation_error", "ValidationError"},
    {"rate_limited", "RateLimited"},
    {"internal_error", "InternalError"},
    {"payload_too_large", "PayloadTooLarge"},
    {"sidefx_not_linked", "SidefxNotLinked"},
}};

// Debug text of a string: double-quoted with escapes, as the log shows values.
std::string debug_quoted(std::string_view s) {
    // The -1 keeps the text on one line and false leaves non-ASCII characters readable. With the
    // replace handler, invalid UTF-8 turns into U+FFFD, where the default handler would throw
    // while an error is being printed.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename T>
std::string debug_optional(const std::optional<T>& v) {
    // An empty optional gives None, the number 413 gives Some(413), and the string a gives
    // Some("a").
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>) return "Some(" + debug_quoted(*v) + ")";
    else return fmt::format("Some({})", *v);
}

std::string debug_details(const AppErrorDetails& d) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The branch is picked at compile time, so each one may use members that only its own
            // type has. The last branch takes whatever type remains; a new alternative lands there
            // and fails to compile unless it has a reauth member.
            if constexpr (std::is_same_v<T, HoudiniBuildUnavailable>) {
                std::string builds;
                // The separator goes before each element except the first, so two builds 1 and 2
                // give 1, 2 with no trailing comma.
                for (const auto& b : v.available_builds) builds += (builds.empty() ? "" : ", ") + b.dump();
                // Doubled braces are fmt's escape for a literal brace.
                return fmt::format(
                    "HoudiniBuildUnavailable {{ requested_version: {}, version_key: {}, available_builds: [{}] }}",
                    debug_quoted(v.requested_version), debug_quoted(v.version_key), builds);
            } else if constexpr (std::is_same_v<T, PackageNotPublishable>) {
                std::string list;
                for (const auto& b : v.blockers)
                    list +=
                        fmt::format("{}PublishBlocker {{ path: {}, slug: {}, reason: {} }}", list.empty() ? "" : ", ",
                                    debug_quoted(b.path), debug_optional(b.slug), debug_quoted(b.reason));
                return fmt::format("PackageNotPublishable {{ blockers: [{}] }}", list);
            } else if constexpr (std::is_same_v<T, PayloadTooLarge>) {
                return fmt::format("PayloadTooLarge {{ size_bytes: {}, max_bytes: {} }}", debug_optional(v.size_bytes),
                                   debug_optional(v.max_bytes));
            } else {
                return fmt::format("SidefxNotLinked {{ reauth: {} }}", v.reauth);
            }
        },
        d);
}

}  // namespace

// The array access is unchecked, so code must be one of the 12 values that have an entry.
std::string_view to_string(ErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)].json; }
std::string_view debug_name(ErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)].debug; }

// ---- PublishBlocker ----------------------------------------------------------------

json::Result<void> read_json(const json::Value& v, PublishBlocker& out) {
    // Each key is tied to a member of out, so the values land directly in the caller's object.
    return json::read_struct(
        v, "PublishBlocker",
        {json::field("path", out.path), json::field("slug", out.slug), json::field("reason", out.reason)});
}

json::Result<std::vector<PublishBlocker>> read_publish_blockers(const json::Value& value) {
    return json::read<std::vector<PublishBlocker>>(value);
}

// Converts to the project's own JSON value first, so both overloads accept and refuse the same
// input.
json::Result<std::vector<PublishBlocker>> read_publish_blockers(const nlohmann::json& value) {
    return read_publish_blockers(json::from_nlohmann(value));
}

// ---- AppError --------------------------------------------------------------------

AppError::AppError() = default;
AppError::AppError(ErrorCode c, std::string m, std::optional<std::uint16_t> s)
    : code(c), message(std::move(m)), status(s) {}
// Details sit behind a unique pointer, so they are cloned: the copies share nothing, and an error
// without details stays without.
AppError::AppError(const AppError& other)
    : code(other.code),
      message(other.message),
      status(other.status),
      details(other.details ? std::make_unique<AppErrorDetails>(*other.details) : nullptr) {}
AppError::AppError(AppError&&) noexcept = default;
AppError& AppError::operator=(const AppError& other) {
    // The copy is completed in a temporary before the move touches this object, so an allocation
    // that throws leaves the old error intact. The self test only saves a needless copy.
    if (this != &other) *this = AppError(other);
    return *this;
}
AppError& AppError::operator=(AppError&&) noexcept = default;
AppError::~AppError() = default;

AppError AppError::houdini(std::string message) { return AppError(ErrorCode::HoudiniError, std::move(message)); }

// For chains on a temporary, such as AppError::houdini(text).with_details(d). Details set earlier
// are replaced.
AppError AppError::with_details(AppErrorDetails d) && {
    details = std::make_unique<AppErrorDetails>(std::move(d));
    // Inside the method *this is an lvalue, so without the move the error and its details would be
    // copied.
    return std::move(*this);
}

// Leaves the original untouched. The fresh copy is a temporary and therefore selects the &&
// overload; calling on *this directly would recurse forever.
AppError AppError::with_details(AppErrorDetails d) const& { return AppError(*this).with_details(std::move(d)); }

// ---- JSON form ---------------------------------------------------------------------

namespace {

// nlohmann::json keeps an object's keys in ascending byte order, so every
// surface (IPC replies, remote API bodies, events) lists them sorted at every
// level: "code", "details", "message", "status"; "kind" in its sorted place.
nlohmann::json optional_value(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json to_json(const PublishBlocker& b) {
    nlohmann::json out = nlohmann::json::object();
    out["path"] = b.path;
    // The key is present even without a slug and then holds null.
    out["slug"] = optional_value(b.slug);
    out["reason"] = b.reason;
    return out;
}

// The kind tag tells the reader which alternative was sent and so which other keys to expect.
nlohmann::json to_json(const AppErrorDetails& d) {
    nlohmann::json out = nlohmann::json::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, HoudiniBuildUnavailable>) {
                out["kind"] = "houdini_build_unavailable";
                out["requestedVersion"] = v.requested_version;
                out["versionKey"] = v.version_key;
                out["availableBuilds"] = v.available_builds;
            } else if constexpr (std::is_same_v<T, PackageNotPublishable>) {
                out["kind"] = "package_not_publishable";
                nlohmann::json list = nlohmann::json::array();
                for (const auto& b : v.blockers) list.push_back(to_json(b));
                out["blockers"] = std::move(list);
            } else if constexpr (std::is_same_v<T, PayloadTooLarge>) {
                out["kind"] = "payload_too_large";
                // Unknown sizes are sent as null and keep their keys, unlike status and details of
                // the error itself, which are left out.
                out["sizeBytes"] = optional_value(v.size_bytes);
                out["maxBytes"] = optional_value(v.max_bytes);
            } else {
                out["kind"] = "sidefx_not_linked";
                out["reauth"] = v.reauth;
            }
        },
        d);
    return out;
}

// An error with status 413 and no details gives the keys code, message and status. Presence is
// tested on the optional, so a status of 0 would still be sent.
nlohmann::json to_json(const AppError& e) {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = to_string(e.code);
    out["message"] = e.message;
    if (e.status) out["status"] = *e.status;
    if (e.details) out["details"] = to_json(*e.details);
    return out;
}

// The ordered tree copies the sorted one, so it keeps that order.
void AppError::write_json(nlohmann::ordered_json& out) const { out = nlohmann::ordered_json(to_json(*this)); }

// The two-argument form is the one nlohmann::json looks up by argument type, which lets these
// types be assigned straight to a JSON value.
void to_json(nlohmann::json& out, const AppError& e) { out = to_json(e); }
void to_json(nlohmann::json& out, const AppErrorDetails& d) { out = to_json(d); }
void to_json(nlohmann::json& out, const PublishBlocker& b) { out = to_json(b); }

std::string to_ipc_error_text(AppError error) {
    // Messages may carry bytes from outside (paths, server text) that are not
    // UTF-8; replacing them keeps the reply valid instead of losing the error.
    return foundation::json::to_text(to_json(error));
}

// A 404 without details reads AppError { code: ApiError, message: "gone", status: Some(404),
// details: None }. Unlike the wire form, it spells out absent parts.
std::string debug_string(const AppError& e) {
    return fmt::format("AppError {{ code: {}, message: {}, status: {}, details: {} }}", debug_name(e.code),
                       debug_quoted(e.message), debug_optional(e.status),
                       e.details ? "Some(" + debug_details(*e.details) + ")" : std::string("None"));
}

// ---- Error chains ------------------------------------------------------------------

namespace error {

// The text load failed with causes open and denied gives load failed: open: denied. Without causes
// the text comes back unchanged.
std::string fmt_error_chain(std::string_view text, const std::vector<std::string>& causes) {
    std::string out(text);
    for (const auto& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

// Follows the links left by std::throw_with_nested from the outermost exception inwards,
// collecting one text per level.
std::string fmt_error_chain(const std::exception& e) {
    std::vector<std::string> causes;
    const std::exception* current = &e;
    std::exception_ptr keep;  // holds the cause being examined alive
    while (true) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(current);
        // The pointer is null when the exception was created with no other one being handled,
        // which ends the chain like a plain exception does.
        if (!nested || !nested->nested_ptr()) break;
        keep = nested->nested_ptr();
        // An exception_ptr gives no access to what it holds, so the cause is rethrown and caught
        // here to learn its type and text.
        try {
            std::rethrow_exception(keep);
        } catch (const std::exception& inner) {
            causes.emplace_back(inner.what());
            // The next round examines this cause, which outlives the handler because keep still
            // owns it.
            current = &inner;
            continue;
        } catch (...) {
            // Something not derived from std::exception has no text to add, so the chain ends here
            // with the causes gathered so far.
            break;
        }
    }
    return fmt_error_chain(e.what(), causes);
}

// Only the message is used; code, status and details do not appear in the text.
std::string fmt_error_chain(const AppError& e) { return e.message; }

}  // namespace error

}  // namespace vo::model
