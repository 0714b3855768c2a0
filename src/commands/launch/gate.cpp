/*
 * Admits dev launches one by one and takes a launch from project id to running sequence. The gate
 * works like a numbered queue: next_ticket_ is the next number to hand out, serving_ the number
 * whose turn it is, and equal values mean the gate is free. A Hold stands for one turn and gives
 * it back when destroyed. Both by-id functions resolve the project and end in
 * launch_houdini_inner, which alone takes the gate and runs the dev build.
 */
#include "commands/launch/gate.hpp"

#include "foundation/log/log.hpp"

#include <fmt/format.h>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kGateTarget = "vostrelle_desktop_lib::launch";

}  // namespace

// With both counters at 3 the gate is free: the caller takes ticket 3 and next_ticket_ becomes 4.
// A second caller then sees 4 against 3 and gets nothing, without using up a number.
std::optional<DevLaunchGate::Hold> DevLaunchGate::try_enter() {
    std::lock_guard lock(mutex_);
    if (next_ticket_ != serving_) return std::nullopt;
    ++next_ticket_;
    return Hold(this);
}

DevLaunchGate::Hold DevLaunchGate::enter() {
    std::unique_lock lock(mutex_);
    // Taking the number under the lock fixes the place in the queue. With next_ticket_ at 4 and
    // serving_ at 3, this caller gets 4 and waits until one release moves serving_ to 4.
    const auto ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    return Hold(this);
}

void DevLaunchGate::release() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    // All waiters must be woken, since each waits for its own number. Waking a single one could
    // pick a thread whose turn has not come, and the right one would sleep on.
    turn_.notify_all();
}

std::expected<bool, AppError> run_dev_build_first(const DevBuildHooks* hooks, const std::string& project_id) {
    if (hooks == nullptr || !hooks->build) return false;
    auto outcome = hooks->build(project_id);
    if (!outcome) return std::unexpected(outcome.error());
    // `success` counts only if a build ran; with nothing to build the launch simply goes on.
    if (outcome->ran && !outcome->success) {
        return std::unexpected(
            AppError(ErrorCode::HoudiniError,
                     fmt::format("Dev package build failed{} — see the build console.",
                                 outcome->failed_package ? ": " + *outcome->failed_package : std::string())));
    }
    return outcome->ran;
}

std::expected<LaunchResult, AppError> launch_houdini_inner(const LaunchServices& services, LaunchTarget target,
                                                           const LaunchRequest& request, quarn::PackageRun* run) {
    const std::string id = target.project.id;
    const auto package_count = target.project.effective_package_ids().size();
    const bool dev = request.use_dev_overrides;
    log::info(kGateTarget, "Launching project {} (houdini={}, packages={}, dev_overrides={})", id,
              target.project.houdini_version, package_count, dev);

    // Declared outside the block so that the turn lasts through the launch sequence and ends when
    // this function returns, on errors too.
    std::optional<DevLaunchGate::Hold> hold;
    bool build_ran = false;
    // Without a gate the dev build is skipped along with the waiting.
    if (dev && services.gate != nullptr) {
        // Tried without waiting first, so the "Waiting" message appears only when there is
        // something to wait for.
        hold = services.gate->try_enter();
        if (!hold) {
            emit_launch_progress(*services.events, id, LaunchPhase::Resolving,
                                 "Waiting for another dev build to finish...");
            hold.emplace(services.gate->enter());
        }
        auto built = run_dev_build_first(services.dev_builds, id);
        if (!built) return std::unexpected(built.error());
        build_ran = *built;
    }
    auto result = run_launch_sequence(services, target, request, run);
    // build_ran can be true only if the hooks exist, because run_dev_build_first returns false for
    // null hooks; that is why dev_builds needs no null test here.
    if (!result && build_ran && services.dev_builds->report_launch_error) {
        services.dev_builds->report_launch_error(id, result.error().message);
    }
    return result;
}

std::expected<LaunchResult, AppError> launch_houdini_by_id(const LaunchServices& services,
                                                           const LaunchRequest& request) {
    auto target = resolve_launch_target(*services.events, *services.api, request.project_id);
    if (!target) return std::unexpected(target.error());
    return launch_houdini_inner(services, std::move(*target), request);
}

std::expected<LaunchResult, AppError> relaunch_houdini_by_id(
    const LaunchServices& services, const LaunchRequest& request,
    const std::function<std::expected<void, AppError>()>& stop) {
    auto target = resolve_launch_target(*services.events, *services.api, request.project_id);
    if (!target) return std::unexpected(target.error());
    // One answer of the registries for the check and the launch alike.
    quarn::PackageRun run(target->project);
    if (auto ok = check_launchable(services, *target, run); !ok) return std::unexpected(ok.error());
    // Whatever can be checked early belongs above this line: once `stop` has succeeded the old
    // Houdini is gone, and a launch that fails afterwards has nothing to fall back on.
    if (auto stopped = stop(); !stopped) return std::unexpected(stopped.error());
    return launch_houdini_inner(services, std::move(*target), request, &run);
}

}  // namespace vo::commands::launch
