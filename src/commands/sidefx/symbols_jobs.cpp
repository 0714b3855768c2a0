/*
 * Runs symbol installs in the background and answers polls from a process-wide table of job
 * records. A start marks its record running, hands the install to the blocking pool and returns;
 * the pool task later replaces that record with the outcome, which a status query copies out. The
 * table's mutex is held only around map accesses, not during the install.
 */
#include "commands/sidefx/symbols_jobs.hpp"

#include "api/client.hpp"
#include "commands/sidefx/symbols.hpp"
#include "foundation/process/task_runtime.hpp"

#include <map>
#include <mutex>

namespace vo::commands::sidefx {

using model::AppError;
using model::ErrorCode;

namespace {

struct JobTable {
    std::mutex mutex;
    std::map<std::string, SymbolsJob, std::less<>> jobs;
};

JobTable& jobs() {
    static JobTable table;
    return table;
}

void finish(const std::string& id, const std::expected<void, AppError>& outcome) {
    // Built in full before the lock is taken, so a poll finds either the old record or the
    // finished one with its error.
    SymbolsJob done{id, outcome ? "complete" : "failed", std::nullopt};
    if (!outcome) done.error = outcome.error().message;
    auto& t = jobs();
    std::lock_guard lock(t.mutex);
    t.jobs.insert_or_assign(id, std::move(done));
}

}  // namespace

std::expected<SymbolsJob, AppError> start_symbols_job(const table::Context& ctx, const std::string& version,
                                                      const std::string& build_number,
                                                      const std::optional<std::string>& organization) {
    if (version.empty() || build_number.empty())
        return std::unexpected(AppError(ErrorCode::ValidationError, "version and build_number are required"));
    // Version "1.2" and build "34" give "symbols-1.2-34". The organization is not part of the id,
    // so a start that differs only there is answered with the running job.
    const std::string id = "symbols-" + version + "-" + build_number;
    SymbolsJob running{id, "running", std::nullopt};
    {
        auto& t = jobs();
        // Checked and marked under one hold: two starts of one build run one task.
        std::lock_guard lock(t.mutex);
        // Only a running record blocks a start; a complete or failed one is overwritten below, so
        // the build can be installed again.
        if (auto it = t.jobs.find(id); it != t.jobs.end() && it->second.status == "running") return it->second;
        t.jobs.insert_or_assign(id, running);
    }
    // The install streams gigabytes and unpacks them: it belongs on the blocking pool.
    foundation::Runtime::global().post_blocking(
        [ctx, id, request = SymbolsRequest{version, build_number, organization}] {
            auto& api = ctx.state->get<api::ApiClient>();
            auto& manager = ctx.state->get<SideFxDownloadManager>();
            finish(id, sidefx_install_symbols(ctx, api, manager, request));
        });
    return running;
}

std::expected<SymbolsJob, AppError> symbols_job_status(const std::string& job_id) {
    auto& t = jobs();
    std::lock_guard lock(t.mutex);
    if (auto it = t.jobs.find(job_id); it != t.jobs.end()) return it->second;
    return std::unexpected(AppError(ErrorCode::ValidationError, "unknown symbols install job '" + job_id + "'"));
}

}  // namespace vo::commands::sidefx
