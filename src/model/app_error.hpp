#pragma once
// The one error record that every command returns to the UI and that the
// remote control API renders as its error body.
//
// Error policy. The library layers (foundation, quarn/*) never see this
// record: each module returns its own error type, a kind enum with
// `message()` (a std::variant of cases only where the cases carry different
// data), with the operation and the path in I/O errors. The application
// layers (db, api, commands, session, ipc, remote_api) return AppError and
// map a library error into it at the call, keeping its message. Exceptions
// thrown by outside libraries are caught in the adapter that calls them.

#include "foundation/json/json_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vo::model {

namespace json = foundation::json;

// Machine-readable codes, in the order the UI bindings list them.
enum class ErrorCode : std::uint8_t {
    Unauthorized,
    ApiError,
    DatabaseError,
    FilesystemError,
    PackageError,
    HoudiniError,
    NetworkError,
    ValidationError,
    RateLimited,
    InternalError,
    PayloadTooLarge,
    // A SideFX-backed operation needs a linked (or re-linked) SideFX account.
    SidefxNotLinked,
};

// "unauthorized", "api_error", …, "sidefx_not_linked".
[[nodiscard]] std::string_view to_string(ErrorCode code);
// "Unauthorized", "ApiError", …, "SidefxNotLinked".
[[nodiscard]] std::string_view debug_name(ErrorCode code);

// Why a package cannot be published, as the service reported it.
struct PublishBlocker {
    std::string path;                 // the caller's identifier, echoed back
    std::optional<std::string> slug;  // empty only when `path` was not "creator/slug"
    std::string reason;               // "NOT_FOUND", "NOT_PUBLISHED", … (open set)

    friend bool operator==(const PublishBlocker&, const PublishBlocker&) = default;
};

// Object form {"path", "slug", "reason"} (other keys ignored, a key given twice
// refused) or the positional form [path, slug, reason].
json::Result<void> read_json(const json::Value& v, PublishBlocker& out);

// Reads the blocker list of a refused team-project save; fails as a whole on
// the first malformed element.
[[nodiscard]] json::Result<std::vector<PublishBlocker>> read_publish_blockers(const json::Value& value);
[[nodiscard]] json::Result<std::vector<PublishBlocker>> read_publish_blockers(const nlohmann::json& value);

// The pinned Houdini build is no longer listed; offers the builds of its series.
struct HoudiniBuildUnavailable {
    std::string requested_version;
    std::string version_key;  // the service's series key, e.g. "22.0"
    // The service's build records, kept as the JSON objects it sent
    // ({"build", "date", "release", "status"}). Include <nlohmann/json.hpp>
    // where these are built or read.
    std::vector<nlohmann::json> available_builds;
};

// A team project save was refused because listed packages are not installable
// for the other members.
struct PackageNotPublishable {
    std::vector<PublishBlocker> blockers;
};

// An upload exceeded the server's size cap; either size may be unknown.
struct PayloadTooLarge {
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> max_bytes;
};

// No usable SideFX link: `reauth` is true when a stored link was rejected.
struct SidefxNotLinked {
    bool reauth = false;
};

using AppErrorDetails = std::variant<HoudiniBuildUnavailable, PackageNotPublishable, PayloadTooLarge, SidefxNotLinked>;

struct AppError {
    ErrorCode code = ErrorCode::InternalError;
    std::string message;
    std::optional<std::uint16_t> status;  // set when an HTTP reply caused the error; 0 is a value
    std::unique_ptr<AppErrorDetails> details;

    AppError();
    AppError(ErrorCode code, std::string message, std::optional<std::uint16_t> status = std::nullopt);
    AppError(const AppError& other);
    AppError(AppError&& other) noexcept;
    AppError& operator=(const AppError& other);
    AppError& operator=(AppError&& other) noexcept;
    ~AppError();

    // A houdini_error with this message, no status, no details.
    [[nodiscard]] static AppError houdini(std::string message);

    // The same error with its details replaced by `details`.
    [[nodiscard]] AppError with_details(AppErrorDetails details) &&;
    [[nodiscard]] AppError with_details(AppErrorDetails details) const&;

    // The text form: the message alone.
    [[nodiscard]] const std::string& text() const { return message; }

    // The JSON form below, for writers that build ordered trees (IPC replies).
    void write_json(nlohmann::ordered_json& out) const;
};

// The JSON form: {"code", "details"?, "message", "status"?} with every object's
// keys in ascending byte order at every level ("kind" in its sorted place, a
// blocker as {"path", "reason", "slug"}); "status" and "details" left out when
// absent. IPC replies, the remote API and events all carry this form.
[[nodiscard]] nlohmann::json to_json(const AppError& error);
[[nodiscard]] nlohmann::json to_json(const AppErrorDetails& details);
[[nodiscard]] nlohmann::json to_json(const PublishBlocker& blocker);
// The same, in the form nlohmann's conversions find (`nlohmann::json j = error;`).
void to_json(nlohmann::json& out, const AppError& error);
void to_json(nlohmann::json& out, const AppErrorDetails& details);
void to_json(nlohmann::json& out, const PublishBlocker& blocker);

// The error value an IPC command hands to the UI, as text. Never
// fails: text that is not valid UTF-8 is replaced.
[[nodiscard]] std::string to_ipc_error_text(AppError error);

// "AppError { code: SidefxNotLinked, message: \"…\", status: Some(401), details: None }"
[[nodiscard]] std::string debug_string(const AppError& error);

namespace error {

// The error's text, then ": " and each cause's text, outermost first.
[[nodiscard]] std::string fmt_error_chain(std::string_view text, const std::vector<std::string>& causes);
// For library errors nested with std::throw_with_nested.
[[nodiscard]] std::string fmt_error_chain(const std::exception& e);
// An AppError has no cause of its own: its message.
[[nodiscard]] std::string fmt_error_chain(const AppError& e);

}  // namespace error

}  // namespace vo::model

template <>
struct fmt::formatter<vo::model::AppError> : fmt::formatter<std::string_view> {
    auto format(const vo::model::AppError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};

template <>
struct fmt::formatter<vo::model::ErrorCode> : fmt::formatter<std::string_view> {
    auto format(vo::model::ErrorCode c, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vo::model::to_string(c), ctx);
    }
};
