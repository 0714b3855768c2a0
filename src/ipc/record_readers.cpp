/*
 * Reads FrontendError from JSON and describes three records by key and type. The reader goes
 * through RecordReader, while the descriptions are plain data built anew on each call. Keys are
 * written out by hand, so a change to a record's keys must be made here as well.
 */
#include "ipc/record_readers.hpp"

namespace vo::ipc {

using TK = TypeDesc::Kind;

std::expected<commands::settings::FrontendError, std::string>
ReadValue<commands::settings::FrontendError>::read(const nlohmann::json& j) {
    // The count and the indexes below fix the order of the array form: title, message, context.
    // The first failing step decides the cause returned.
    RecordReader r(j, "FrontendError", 3);
    if (r.shape_error()) return std::unexpected(*r.shape_error());
    auto title = r.required<std::string>(0, "title");
    if (!title) return std::unexpected(title.error());
    auto message = r.required<std::string>(1, "message");
    if (!message) return std::unexpected(message.error());
    // An absent context and an explicit null both end up as an empty optional.
    auto context = r.optional<nlohmann::json>(2, "context");
    if (!context) return std::unexpected(context.error());
    return commands::settings::FrontendError{std::move(*title), std::move(*message), std::move(*context)};
}

NamedType NamedTypeOf<commands::settings::FrontendError>::describe() {
    return NamedType{"FrontendError",
                     {{"title", TypeDesc::of(TK::String)},
                      {"message", TypeDesc::of(TK::String)},
                      {"context", TypeDesc::of(TK::Json), true, true}},
                     {},
                     false};
}

// Entries with only a key and a type keep both flags false, so code and message are required;
// status and details may be left out.
NamedType NamedTypeOf<foundation::AppError>::describe() {
    return NamedType{"AppError",
                     {{"code", TypeDesc::of(TK::String)},
                      {"message", TypeDesc::of(TK::String)},
                      {"status", TypeDesc::of(TK::U32), true, true},
                      {"details", TypeDesc::of(TK::Json), true, true}},
                     {},
                     false};
}

NamedType NamedTypeOf<commands::settings::RemoteApiConfig>::describe() {
    return NamedType{"RemoteApiConfig",
                     {{"enabled", TypeDesc::of(TK::Bool)},
                      {"port", TypeDesc::of(TK::U32)},
                      {"running", TypeDesc::of(TK::Bool)},
                      {"token", TypeDesc::of(TK::String)},
                      {"baseUrl", TypeDesc::of(TK::String)}},
                     {},
                     false};
}

}  // namespace vo::ipc
