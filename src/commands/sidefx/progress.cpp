/*
 * Builds callbacks that let download and install code report progress without knowing about events
 * or download ids. Each reporter keeps its own copy of the context and id, fills in the values its
 * callback lacks, and passes everything to emit_progress. That function looks up the event channel
 * on each call and quietly does nothing when there is no state or channel.
 */
#include "commands/sidefx/progress.hpp"

#include "api/records/sidefx.hpp"
#include "foundation/events.hpp"

namespace vo::commands::sidefx {

void emit_progress(const table::Context& ctx, std::string download_id, std::string phase, double progress,
                   std::uint64_t bytes, std::uint64_t total, std::optional<std::string> message) {
    if (ctx.state == nullptr) return;
    const auto* events = ctx.state->try_get<foundation::events::AppEvents>();
    if (events == nullptr) return;
    // Progress is best effort: a failed emission is dropped without a log entry.
    foundation::events::emit_event(
        *events,
        api::SideFxProgressEvent{std::move(download_id), std::move(phase), progress, bytes, total, std::move(message)},
        foundation::events::FailedEmission::Drop);
}

DownloadProgress download_reporter(const table::Context& ctx, std::string download_id) {
    return [ctx, id = std::move(download_id)](std::string_view phase, std::uint64_t bytes, std::uint64_t total,
                                              std::optional<std::string> message, double percent) {
        // The id is copied on each call, not moved, because one reporter sends many events.
        emit_progress(ctx, id, std::string(phase), percent, bytes, total, std::move(message));
    };
}

InstallProgress install_reporter(const table::Context& ctx, std::string download_id) {
    return [ctx, id = std::move(download_id)](std::string_view phase, std::string_view message) {
        // Other phases carry 0 because an install step reports no percentage of its own.
        emit_progress(ctx, id, std::string(phase), phase == "install_complete" ? 100.0 : 0.0, 0, 0,
                      std::string(message));
    };
}

LauncherProgress launcher_reporter(const table::Context& ctx, std::string download_id) {
    return [ctx, id = std::move(download_id)](std::string_view message) {
        emit_progress(ctx, id, "installing", 0.0, 0, 0, std::string(message));
    };
}

}  // namespace vo::commands::sidefx
