/*
 * Signs the user out locally. The credentials file goes first, and a failed removal returns
 * InternalError before the tray is touched, so a rebuild only ever follows a successful removal.
 */
#include "commands/auth/credential_store.hpp"

#include "foundation/log/log.hpp"

namespace vo::commands::auth {

std::expected<void, model::AppError> clear_credentials(const TrayRebuild& rebuild_tray) {
    if (auto removed = api::remove_credentials_file(); !removed)
        return std::unexpected(model::AppError(model::ErrorCode::InternalError, removed.error()));
    if (rebuild_tray) {
        if (auto rebuilt = rebuild_tray(); !rebuilt)
            foundation::log::warn("vostrelle_desktop_lib::commands::auth", "Tray rebuild after logout failed: {}",
                                  rebuilt.error().message);
    }
    return {};
}

}  // namespace vo::commands::auth
