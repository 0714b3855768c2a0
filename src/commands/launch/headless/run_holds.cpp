#include "commands/launch/headless/run_holds.hpp"

#include "foundation/log/log.hpp"
#include "foundation/text/uuid.hpp"

#include <exception>
#include <utility>

namespace vo::commands::launch::headless {

namespace {
constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::launch::run_holds";
}

RunHold::RunHold(std::shared_ptr<session::LaunchHolds> holds, std::string project_id,
                 std::filesystem::path packages_dir)
    : holds_(std::move(holds)) {
    if (holds_) launching_ = holds_->hold_while_launching(std::move(project_id), {std::move(packages_dir)});
}

std::expected<void, std::string> RunHold::read(const PackageSteps& steps, std::string_view kind,
                                               std::string_view houdini_package_dir, std::vector<std::string> more) {
    if (!holds_) return {};
    auto paths = read_held_paths(steps, houdini_package_dir, std::move(more));
    if (!paths) return std::unexpected(paths.error());
    try {
        record_.emplace(
            session::LaunchHold{std::string(kind) + "-" + foundation::uuid::new_v4(), {}, std::move(*paths)});
    } catch (const std::exception& e) {
        return std::unexpected(held_paths_unreadable(e.what()));
    }
    return {};
}

void RunHold::started(pid_t pid) noexcept {
    if (!holds_ || !record_ || pid <= 0) return;
    try {
        // Read while the child is ours and unreaped, so its pid names no
        // other process yet.
        const auto key = session::process_key(static_cast<std::uint32_t>(pid));
        if (!key) {
            // Ended already, or its entry in /proc could not be read: the
            // project's folder stays held until the run has waited for it.
            foundation::log::warn(kTarget,
                                  "Run {}: process {} could not be read; holding its project's packages "
                                  "until it has ended",
                                  record_->session_id, pid);
            return;
        }
        auto hold = *record_;
        hold.process = *key;
        recorded_ = holds_->record(std::move(hold));
    } catch (const std::exception& e) {
        foundation::log::warn(kTarget, "Run {}: recording process {} failed: {}", record_->session_id, pid, e.what());
    }
    // The record holds from here; without one, the project's folder does
    // until the process has ended.
    if (recorded_) launching_ = {};
}

void RunHold::ended() noexcept {
    if (holds_ && recorded_) holds_->release(record_->session_id);
    recorded_ = false;
    launching_ = {};
}

}  // namespace vo::commands::launch::headless
