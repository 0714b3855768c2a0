#pragma once
// Installing the Houdini build a project names when none installed matches,
// as a stage of its preparation: through the SideFX Launcher's command-line
// installer when it is present and the project names an exact build, else
// from the builds service (the installer downloaded into the downloads folder
// with an MD5 check, then installed from its disk image). Each step is
// reported as preparation progress; the install is recorded as managed.
//
//   if (!installed) if (auto done = install_houdini_for_project(events, project, api, downloads); !done) return done;

#include "api/client.hpp"
#include "commands/sidefx/download_manager.hpp"
#include "db/project_record.hpp"
#include "foundation/events.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::launch {

// More than two dot-separated parts ("20.5.332"; "20.5." counts too).
[[nodiscard]] bool is_exact_build_version(std::string_view version);

// The project's organization when it names one ("personal" and "" do not).
[[nodiscard]] std::optional<std::string> organization_param(const db::Project& project);

// "project-" and the project's id: the UI cancels the download under it.
[[nodiscard]] std::string preparation_download_id(std::string_view project_id);

// Blocks for the whole install; the first failure is returned unchanged.
[[nodiscard]] std::expected<void, model::AppError> install_houdini_for_project(
    const foundation::events::AppEvents& events, const db::Project& project, const api::ApiClient& api,
    sidefx::SideFxDownloadManager& downloads);

}  // namespace vo::commands::launch
