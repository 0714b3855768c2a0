#pragma once
// The front door of a Houdini launch: dev launches one at a time (a dev
// launch builds and stages the project's packages under development, and two
// at once would build into each other), then the launch sequence.

#include "commands/launch/records.hpp"
#include "commands/launch/sequence.hpp"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vo::commands::launch {

// Admits one dev launch at a time, in the order they began to wait. Managed
// state; held for the dev build and the whole launch sequence, never for the
// life of Houdini.
class DevLaunchGate {
public:
    class Hold {
    public:
        Hold() = default;
        explicit Hold(DevLaunchGate* gate) : gate_(gate) {}
        Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                if (gate_ != nullptr) gate_->release();
                gate_ = std::exchange(other.gate_, nullptr);
            }
            return *this;
        }
        ~Hold() {
            if (gate_ != nullptr) gate_->release();
        }

    private:
        DevLaunchGate* gate_ = nullptr;
    };

    // Takes the gate when nobody holds it or waits for it.
    [[nodiscard]] std::optional<Hold> try_enter();
    // Waits, without a time limit, for the launches ahead of this one.
    [[nodiscard]] Hold enter();

private:
    void release();
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// What a dev build reports; the launch reads only whether it ran and failed.
struct DevBuildResult {
    bool ran = false;
    bool success = true;
    std::optional<std::string> failed_package;
};

// The dev-build hooks of a dev launch: the build of the project's packages
// under development, and the console told when the launch after a build failed.
struct DevBuildHooks {
    std::function<std::expected<DevBuildResult, model::AppError>(const std::string& project_id)> build;
    std::function<void(const std::string& project_id, const std::string& message)> report_launch_error;
};

// Builds the project's packages under development when the hooks carry a
// build; true when a build ran. One that ran and failed is the error
// "Dev package build failed{: package} — see the build console.".
[[nodiscard]] std::expected<bool, model::AppError> run_dev_build_first(const DevBuildHooks* hooks,
                                                                       const std::string& project_id);

// Gate, dev build, launch sequence. A dev build that ran and failed stops the
// launch with "Dev package build failed{: package} — see the build console.".
[[nodiscard]] std::expected<LaunchResult, model::AppError> launch_houdini_inner(const LaunchServices& services,
                                                                                LaunchTarget target,
                                                                                const LaunchRequest& request,
                                                                                quarn::PackageRun* run = nullptr);

// The one entry of every launch (UI, remote API, tray, session restart):
// resolves the id (a team project with its draft), then launch_houdini_inner.
[[nodiscard]] std::expected<LaunchResult, model::AppError> launch_houdini_by_id(const LaunchServices& services,
                                                                                const LaunchRequest& request);

// A session's restart: resolves the id as launch_houdini_by_id does, checks
// what the launch can know will fail before it starts (check_launchable),
// then calls `stop`, which ends the Houdini being replaced, and launches only
// when it succeeded. An error before `stop` leaves that Houdini running.
[[nodiscard]] std::expected<LaunchResult, model::AppError> relaunch_houdini_by_id(
    const LaunchServices& services, const LaunchRequest& request,
    const std::function<std::expected<void, model::AppError>()>& stop);

}  // namespace vo::commands::launch
