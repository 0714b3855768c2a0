#pragma once
// Debug-symbol installs started over the remote control API: the install runs
// as a background job and the client polls its record. One record per
// series and build for the whole process; records are never removed.

#include "commands/table/command.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vo::commands::sidefx {

struct SymbolsJob {
    std::string job_id;  // "symbols-{series}-{build}"
    std::string status;  // "running", "complete" or "failed"
    std::optional<std::string> error;

    friend bool operator==(const SymbolsJob&, const SymbolsJob&) = default;

    static constexpr std::string_view kTypeName = "SymbolsJob";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("job_id", &SymbolsJob::job_id), json::key("status", &SymbolsJob::status),
                          json::key("error", &SymbolsJob::error)};
    }
};

// Starts the job unless one for the same build is running (that one is
// reported); the install runs detached on the blocking pool.
[[nodiscard]] std::expected<SymbolsJob, model::AppError> start_symbols_job(
    const table::Context& ctx, const std::string& version, const std::string& build_number,
    const std::optional<std::string>& organization);

[[nodiscard]] std::expected<SymbolsJob, model::AppError> symbols_job_status(const std::string& job_id);

}  // namespace vo::commands::sidefx
