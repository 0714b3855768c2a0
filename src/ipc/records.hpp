#pragma once
// How the IPC surface reads and describes the named records its commands take:
// one reader and one description per record, next to each other.

#include "commands/settings/frontend_error.hpp"
#include "ipc/json_read.hpp"
#include "ipc/types.hpp"

namespace vo::ipc {

template <>
struct ReadValue<commands::settings::FrontendError> {
    static std::expected<commands::settings::FrontendError, std::string> read(const nlohmann::json& j);
};
template <>
struct NamedTypeOf<commands::settings::FrontendError> {
    static NamedType describe();
};

}  // namespace vo::ipc
