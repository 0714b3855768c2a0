/*
 * Gathers what a run needs about its project's packages: the project record, one shared set of
 * registries and a pinner built over both. For a reader outside a launch, the id is first resolved
 * to a personal project or a cached team project, and the run is then built from that.
 */
#include "commands/quarn/package_run.hpp"

#include "commands/launch/project_dir.hpp"
#include "commands/quarn/access.hpp"
#include "commands/quarn/resolver.hpp"
#include "commands/teams/sync.hpp"
#include "db/db.hpp"
#include "db/project_target.hpp"

#include <variant>

namespace vo::commands::quarn {

ProjectPinner project_pinner(const db::Project& project, std::shared_ptr<RunRegistries> registries) {
    PreviousPins previous;
    // Without a project folder the pins stay empty, and the pinner has no earlier version to
    // prefer.
    if (auto dir = launch::project_dir_path(project.id)) previous = read_previous_pins(*dir / "quarn.toml");
    return ProjectPinner(project.houdini_version, std::move(previous), std::move(registries),
                         []() -> std::vector<::quarn::core::InstalledPackage> {
                             // A store that cannot be opened counts as one with nothing installed,
                             // so pinning goes on.
                             auto handles = storage();
                             if (!handles) return {};
                             return list_installed_packages(*handles->second);
                         });
}

PackageRun::PackageRun(db::Project project) : PackageRun(std::move(project), build_registry_set) {}

// Members initialise in declaration order: the pinner reads project_ and registries_, so it must
// stay declared last.
PackageRun::PackageRun(db::Project project, RunRegistries::Source source)
    : project_(std::move(project)),
      registries_(std::make_shared<RunRegistries>(std::move(source))),
      pinner_(project_pinner(project_, registries_)) {}

std::expected<PackageRun, model::AppError> package_run_for(std::string_view project_id) {
    db::ProjectTarget target;
    {
        // The block closes the connection before the project is put together; only target outlives
        // it.
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto found = db::project_target::resolve_project_target(*conn, project_id);
        if (!found) return std::unexpected(std::move(found.error()));
        target = std::move(*found);
    }
    if (auto* personal = std::get_if<db::Project>(&target)) return PackageRun(std::move(*personal));
    const auto& cached = std::get<db::SharedProjectCache>(target);
    auto project = teams::cached_shared_project_with_draft(project_id, cached.organization_slug);
    if (!project) return std::unexpected(std::move(project.error()));
    return PackageRun(std::move(*project));
}

}  // namespace vo::commands::quarn
