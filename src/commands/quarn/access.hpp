#pragma once
// The application's one doorway into the package manager. Every call loads
// ~/.quarn/config.toml afresh, makes sure the product's own registry is in it,
// and hands the signed-in user's access token to the registries and to a
// project's package manager; nothing is cached between calls, so an edit of
// the file or a sign-in takes effect at the next call.
//
//   auto store = quarn::storage();                      // {config, store} or package_error
//   auto registries = build_registry_set();             // or "Invalid registry configuration: …"
//   auto pm = quarn::project_manager(project_folder);   // token reaches only the product registry

#include "model/app_error.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/registry/registry_set.hpp"
#include "quarn/core/store/store.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::commands::quarn {

// The web service's base address followed by "/v1/registry".
[[nodiscard]] std::string default_registry_url();

// The configuration with the default registry present. When it had to be
// added it is saved, once, into the user's own file (defaults and
// ~/.quarn/config.toml only: a project overlay never leaks into it); a
// failed save is logged and the in-memory entry still returned.
[[nodiscard]] std::expected<::quarn::config::Config, std::string> load_quarn_config_with_default_registry();

// The configured registries with the access token for the product's own
// registry; "Invalid registry configuration: …" or the load error's text.
[[nodiscard]] std::expected<::quarn::core::RegistrySet, std::string> build_registry_set();

using StorageHandles =
    std::pair<std::shared_ptr<const ::quarn::config::Config>, std::shared_ptr<const ::quarn::core::StorageManager>>;

// The configuration and the content store over its storage folders.
[[nodiscard]] std::expected<StorageHandles, model::AppError> storage();

// A project folder's package manager with the signed-in user's token, which
// it sends only to the product's own registry.
[[nodiscard]] std::expected<::quarn::core::ProjectManager, model::AppError> project_manager(
    std::filesystem::path project_dir);

// The stored access token; none when signed out or the file is unusable.
[[nodiscard]] std::optional<std::string> current_access_token();

// One summary line (info) and one line per dependency (debug) of a sync.
void log_sync_outcomes(std::string_view label,
                       std::span<const std::pair<std::string, ::quarn::core::InstallOutcome>> outcomes);

}  // namespace vo::commands::quarn
