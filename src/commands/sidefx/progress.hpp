#pragma once
// How the SideFX routines report progress, and the reporters that turn those
// reports into "side-fx-progress-event" events stamped with a download id.
// A failure to deliver an event never changes an operation's outcome.

#include "commands/table/command.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::sidefx {

// A download's report: phase, bytes so far, total bytes, message, percent.
using DownloadProgress = std::function<void(std::string_view phase, std::uint64_t bytes, std::uint64_t total,
                                            std::optional<std::string> message, double percent)>;
// An install step's report: phase and message.
using InstallProgress = std::function<void(std::string_view phase, std::string_view message)>;
// One line of the Launcher's output, or its start.
using LauncherProgress = std::function<void(std::string_view message)>;

// Every call becomes one event with exactly what it passes.
[[nodiscard]] DownloadProgress download_reporter(const table::Context& ctx, std::string download_id);
// Progress 100 for "install_complete", else 0; byte counts 0.
[[nodiscard]] InstallProgress install_reporter(const table::Context& ctx, std::string download_id);
// Phase "installing", progress 0, byte counts 0.
[[nodiscard]] LauncherProgress launcher_reporter(const table::Context& ctx, std::string download_id);

// Sends one event, when the application has an event channel.
void emit_progress(const table::Context& ctx, std::string download_id, std::string phase, double progress,
                   std::uint64_t bytes, std::uint64_t total, std::optional<std::string> message);

}  // namespace vo::commands::sidefx
