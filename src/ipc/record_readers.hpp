#pragma once
// How the IPC surface reads and describes the named records its commands take:
// one reader and one description per record, next to each other.

#include "commands/settings/commands.hpp"
#include "commands/settings/frontend_error.hpp"
#include "foundation/error.hpp"
#include "ipc/json_read.hpp"
#include "ipc/type_desc.hpp"

namespace vo::ipc {

template <>
struct ReadValue<commands::settings::FrontendError> {
    static std::expected<commands::settings::FrontendError, std::string> read(const nlohmann::json& j);
};
template <>
struct NamedTypeOf<commands::settings::FrontendError> {
    static NamedType describe();
};

// The error every command body may return; the UI declares its own type for it,
// so the bindings leave it out.
template <>
struct NamedTypeOf<foundation::AppError> {
    static NamedType describe();
};
template <>
struct NamedTypeOf<commands::settings::RemoteApiConfig> {
    static NamedType describe();
};

}  // namespace vo::ipc
