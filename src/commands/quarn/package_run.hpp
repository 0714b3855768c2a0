#pragma once
// What one launch, preparation or hython run knows of its project's packages:
// the project as the run resolved it (a team project with the member's draft
// laid over), the run's registries and one pinner over them, so every step of
// the run (the required-variable check, the manifest, the variable filter, the
// path values, the sync) reads the same versions, each question goes to the
// registries once, and a registry that gave no answer is not asked again.
// The run's registries are the only way its steps reach a registry. Memory
// only; it lives for the run.
//
//   quarn::PackageRun run(project);
//   check_required_env_vars(run);
//   setup_project_dir(project, dev, configured_registries(), run.pinner(), &left_out);
//   sync_project_packages(dir, run);

#include "commands/quarn/project_pins.hpp"
#include "commands/quarn/run_registries.hpp"
#include "db/project_record.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <memory>
#include <string_view>

namespace vo::commands::quarn {

class PackageRun {
public:
    // Pins by the project's Houdini version and its folder's current manifest,
    // with the configured registries and the store, each read on first need.
    explicit PackageRun(db::Project project);
    // The same with the registries `source` builds.
    PackageRun(db::Project project, RunRegistries::Source source);

    [[nodiscard]] const db::Project& project() const { return project_; }
    [[nodiscard]] ProjectPinner& pinner() { return pinner_; }
    [[nodiscard]] RunRegistries& registries() { return *registries_; }

private:
    db::Project project_;
    std::shared_ptr<RunRegistries> registries_;
    ProjectPinner pinner_;
};

// A pinner for the project: its Houdini version, the pins of its folder's
// current manifest, `registries` and the store's packages.
[[nodiscard]] ProjectPinner project_pinner(const db::Project& project, std::shared_ptr<RunRegistries> registries);

// The run of a reader outside a launch: the personal project `project_id`, or
// the cached team project with the member's draft laid over, as a launch of
// it would resolve it now. Fails when the id names no project.
[[nodiscard]] std::expected<PackageRun, model::AppError> package_run_for(std::string_view project_id);

}  // namespace vo::commands::quarn
