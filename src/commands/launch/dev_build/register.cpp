/*
 * Connects the dev build to the command table and to Houdini launches. The start-up function puts
 * a build buffer and a set of hooks into the managed state; the commands and the hooks later fetch
 * the buffer and the event channel from that state through channel_of. A build started by command
 * and one run ahead of a launch therefore report to the same place. The reply adapters hand their
 * values to to_json, which fixes the order of the JSON fields.
 */
#include "commands/launch/dev_build/register.hpp"

#include "commands/launch/dev_build/build.hpp"
#include "commands/launch/dev_build/profile.hpp"
#include "commands/launch/gate.hpp"
#include "foundation/events.hpp"

#include <nlohmann/json.hpp>

namespace vo::commands::table {

// Both specialisations stand ahead of the command() calls below, because C++ wants an explicit
// specialisation declared before any use that would instantiate the primary template.
template <>
struct OrderedReply<launch::dev_build::DevBuildOutcome> {
    static nlohmann::ordered_json write(const launch::dev_build::DevBuildOutcome& outcome) {
        return launch::dev_build::to_json(outcome);
    }
};

template <>
struct OrderedReply<launch::dev_build::DevBuildSnapshot> {
    static nlohmann::ordered_json write(const launch::dev_build::DevBuildSnapshot& snapshot) {
        return launch::dev_build::to_json(snapshot);
    }
};

}  // namespace vo::commands::table

namespace vo::commands::launch::dev_build {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;

}  // namespace

// Looks both parts up at each call instead of keeping them, so an event channel registered after
// manage_dev_build_state is still found.
DevBuildChannel channel_of(const table::ManagedState& state) {
    return DevBuildChannel{state.try_get<foundation::events::AppEvents>(), state.try_get<DevBuildBuffer>()};
}

void manage_dev_build_state(table::ManagedState& state) {
    state.manage(std::make_shared<DevBuildBuffer>());
    auto hooks = std::make_shared<DevBuildHooks>();
    // The lambda holds a reference to the state, not a copy. The stored profile is read when the
    // build starts, so a change made by set_dev_build_profile counts from the next dev launch on.
    hooks->build = [&state](const std::string& project_id) -> std::expected<DevBuildResult, model::AppError> {
        auto outcome = build_dev_packages(channel_of(state), project_id, dev_build_profile(project_id));
        if (!outcome) return std::unexpected(outcome.error());
        // Narrows the outcome to what the launch needs. A build that ran and failed is still a
        // value here; run_dev_build_first turns it into the launch's error.
        return DevBuildResult{outcome->ran, outcome->success, outcome->failed_package};
    };
    // The project id goes unused: the message is sent to the one shared channel, which is not
    // split by project.
    hooks->report_launch_error = [&state](const std::string&, const std::string& message) {
        emit_dev_build_launch_error(channel_of(state), message);
    };
    state.manage(std::move(hooks));
}

void register_dev_build_commands(table::CommandTable& t) {
    t.add(command(
        "build_dev_packages", Mode::Task,
        "Builds the project's dev-overridden packages for the profile (\"release\" when absent), streaming the "
        "output as the dev-build events (\"dev-build-start\", \"dev-build-line\", \"dev-build-outcome\") and into a "
        "build log. A failed build (a prepack step exits non-zero) is a success reply whose outcome has success "
        "false; only infrastructure failures (the database cannot be opened) are error replies.",
        [](Context& c, std::string project_id, std::optional<std::string> profile) {
            // An absent profile is passed on as absent. The stored profile is not consulted on
            // this path, unlike in the launch hook above.
            return build_dev_packages(channel_of(*c.state), project_id, std::move(profile));
        },
        arg<std::string>("project_id"), arg<std::optional<std::string>>("profile")));
    t.add(command(
        "get_dev_build_profile", Mode::Task, "Reads the project's stored dev-build profile: \"release\" or \"debug\".",
        [](Context&, std::string project_id) { return dev_build_profile(project_id); },
        arg<std::string>("project_id")));
    t.add(command(
        "set_dev_build_profile", Mode::Task,
        "Stores the project's dev-build profile; only \"release\" and \"debug\" are accepted. The value becomes the "
        "QUARN_BUILD_PROFILE with which a dev launch compiles; \"release\" is stored explicitly rather than deleted, "
        "so switching back from debug is a remembered choice.",
        [](Context&, std::string project_id, std::string profile) {
            return set_dev_build_profile(project_id, profile);
        },
        arg<std::string>("project_id"), arg<std::string>("profile")));
    t.add(command(
        "list_debug_build_projects", Mode::Task,
        "The ids of the projects set to build \"debug\" on a dev launch; projects never switched, or switched back "
        "to release, are absent. Lets the UI show every row's switch in one call.",
        [](Context&) { return list_debug_build_projects(); }));
    t.add(command(
        "dev_build_snapshot", Mode::Task,
        "The current build's buffered events, for the build console to replay what it missed while its webview was "
        "throttled.",
        [](Context& c) {
            // With no buffer registered the reply is a default snapshot, not an error, so the
            // console can ask at any time.
            const auto* buffer = c.state->try_get<DevBuildBuffer>();
            return buffer != nullptr ? buffer->snapshot() : DevBuildSnapshot{};
        }));
}

}  // namespace vo::commands::launch::dev_build
