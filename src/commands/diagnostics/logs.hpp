#pragma once
// The log viewer's text and the error report: the ends of the application's
// logs read without loading whole files, and a zip of them, redacted, that the
// user can attach to a support request.

#include "commands/table/app_handle.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vo::commands::logs {

using model::AppError;

inline constexpr std::string_view kLogsLabel = "logs";
inline constexpr std::uint32_t kDefaultTailBytes = 262'144;
inline constexpr std::uint64_t kReportTailBytes = 524'288;
inline constexpr std::size_t kReportsKept = 5;

// The last `limit` bytes of the file as text (invalid UTF-8 replaced by
// U+FFFD; the cut is a plain byte offset). A missing file reads as "".
[[nodiscard]] std::expected<std::string, AppError> tail_file(const std::filesystem::path& path, std::uint64_t limit);

struct NewestLog {
    std::filesystem::path path;
    std::string tail;
};

// The most recently modified "*.log" file of `folder` (exact, case-sensitive
// extension) with its tail; none when the folder is missing or holds none.
[[nodiscard]] std::expected<std::optional<NewestLog>, AppError> newest_log(const std::filesystem::path& folder,
                                                                           std::uint64_t limit);

// The report's first entry: product, version, OS, architecture and the local
// time of writing, each on its own line.
[[nodiscard]] std::string system_info();

// (name inside the zip, text), in archive order.
using ReportEntries = std::vector<std::pair<std::string, std::string>>;

// The report's entries for the logs under `logs_dir`, each log redacted with
// `home` masked: "system-info.txt", then "app.log", "build-latest.log" and
// "houdini-latest.log" as far as there is something to put in them.
[[nodiscard]] std::expected<ReportEntries, AppError> collect_report_entries(const std::filesystem::path& logs_dir,
                                                                            std::string_view home);

// Writes the entries as a Deflate zip at `path`, each a 0644 file at the
// archive's root dated with the moment of writing.
[[nodiscard]] std::expected<void, AppError> write_zip(const std::filesystem::path& path, const ReportEntries& entries);

// Writes "vostrelle-report-<local time>.zip" into logs/error-reports and
// returns its full path. A second report within the same second gets a
// numbered name instead of replacing the first.
[[nodiscard]] std::expected<std::string, AppError> create_error_report();

// Keeps the five newest "*.zip" files of logs/error-reports; other files are
// not touched and a failed deletion is logged.
void prune_error_reports(const std::filesystem::path& logs_dir);

// The IPC bodies that work the "logs" window.
[[nodiscard]] std::expected<void, AppError> logs_open(table::AppHandle* app);
void logs_close(table::AppHandle* app);
[[nodiscard]] std::expected<std::string, AppError> read_app_log(std::optional<std::uint32_t> max_bytes);

}  // namespace vo::commands::logs
