#pragma once
// A launch, a preparation or a hython run stops at its next step once the
// application has begun to quit: the programs it would start next are refused
// anyway, and the call must end within quitting's patience.
//
//   if (auto go = unless_quitting(); !go) return std::unexpected(go.error());

#include "foundation/process/child_process.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>

namespace vo::commands::launch {

// Nothing while the application runs; once it quits, the error that says so.
[[nodiscard]] inline std::expected<void, model::AppError> unless_quitting() {
    if (!foundation::process::quitting()) return {};
    return std::unexpected(
        model::AppError(model::ErrorCode::InternalError, std::string(foundation::process::kQuittingMessage)));
}

}  // namespace vo::commands::launch
