#pragma once
// Building a project's dev packages (package folders on this machine that
// override the published package of the same name): every package whose
// manifest declares prepack scripts for the profile runs them in order in its
// folder, each output line going to the build console and the build log.
//
//   auto outcome = build_dev_packages(channel, "p-1", std::nullopt);  // "release"
//   if (outcome && outcome->ran && !outcome->success) { ... }          // shown in the console
//
// A failing script is part of the outcome; only the database and the build
// log fail the call. Blocks until the build ends: call on the blocking pool.

#include "commands/launch/dev_build/console.hpp"
#include "model/app_error.hpp"
#include "quarn/core/project/script_prep.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::launch::dev_build {

// The output sink of one package's prepack scripts: the runner's progress
// lines, and each script run as a child whose output is streamed line by line.
class DevBuildSink : public ::quarn::core::ScriptSink {
public:
    DevBuildSink(std::string label, const DevBuildChannel& channel, const BuildLog& log)
        : label_(std::move(label)), channel_(channel), log_(log) {}

    void info(std::string_view message) const override;
    void warn(std::string_view message) const override;
    // The child's exit code; -1 when a signal ended it.
    std::expected<std::int32_t, std::string> run(::quarn::core::PreparedScript script) const override;

private:
    std::string label_;
    const DevBuildChannel& channel_;
    const BuildLog& log_;
};

// How long a script's output is still read after the script itself has
// ended: a process it left behind that keeps the pipes open is then stopped
// with the script's process group, rather than holding the build forever.
inline constexpr std::chrono::seconds kLeftoverOutputGrace{5};

// The build with the profile ("release" when none is given; any other text is
// passed to the scripts as it is).
[[nodiscard]] std::expected<DevBuildOutcome, model::AppError> build_dev_packages(const DevBuildChannel& channel,
                                                                                 std::string_view project_id,
                                                                                 std::optional<std::string> profile);

[[nodiscard]] std::expected<DevBuildOutcome, model::AppError> run_dev_package_builds(const DevBuildChannel& channel,
                                                                                     std::string_view project_id,
                                                                                     std::string_view profile);

}  // namespace vo::commands::launch::dev_build
