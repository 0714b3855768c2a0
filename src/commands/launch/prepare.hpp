#pragma once
// Preparing a project makes it ready to launch without launching it: the
// Houdini build it names is installed when none installed matches, its
// folder and manifest are written (dev overrides on), the packages' lifecycle
// hooks run around a package sync, and the plug-ins its packages ship are
// published as a Claude Code marketplace. Each step goes to the UI as a
// "preparation-progress-event"; the last says "Project is ready".
//
//   auto services = preparation_services(*ctx.state);
//   if (!services) return std::unexpected(services.error());
//   return prepare_project(*services, project_id);

#include "api/client.hpp"
#include "commands/launch/required_vars.hpp"
#include "commands/sidefx/download_manager.hpp"
#include "commands/table/managed_state.hpp"
#include "db/project_record.hpp"
#include "foundation/events.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vo::commands::launch {

// What a preparation reaches of the running application.
struct PreparationServices {
    const foundation::events::AppEvents* events = nullptr;
    const api::ApiClient* api = nullptr;
    sidefx::SideFxDownloadManager* downloads = nullptr;
};

// Fails when start-up registered no event channel, service client or download manager.
[[nodiscard]] std::expected<PreparationServices, model::AppError> preparation_services(
    const table::ManagedState& state);

// The first half of the marketplace name: a personal project's organization
// (even an empty one), else "personal".
[[nodiscard]] std::string personal_marketplace_scope(const db::Project& project);

// Resolves the id (a personal project, else a cached team project with the
// member's draft laid over) and prepares it. Blocks until the end.
[[nodiscard]] std::expected<void, model::AppError> prepare_project(const PreparationServices& services,
                                                                   std::string_view project_id);

// The preparation of a resolved project; `scope` names its marketplace.
[[nodiscard]] std::expected<void, model::AppError> prepare_project_inner(const PreparationServices& services,
                                                                         const db::Project& project,
                                                                         std::string_view scope);

}  // namespace vo::commands::launch
