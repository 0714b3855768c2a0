#pragma once
// Starting and stopping the file logger. The application calls, in order:
// prepare_log_folder, (its own pruning of the folder), keep_previous_log and
// init_file_logging; start_file_logging does the three in one call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vo::foundation::log {

inline constexpr const char* kLogFileName = "vostrelle.log";
inline constexpr const char* kPreviousLogFileName = "vostrelle.previous.log";

struct FileLogOptions {
    // Also copy every line to standard output.
    bool console = true;
    // A file never grows past this; the full file is then rotated.
    std::uint64_t max_file_bytes = 5'000'000;
    // How many full files, moved aside as "vostrelle.<local date-time>.log",
    // are kept beside the current one; the oldest of that name form go.
    std::size_t rotated_files = 2;
    // The home directory text replaced by "<HOME>"; redact::home() when unset.
    std::optional<std::string> home;
};

// Creates the log folder with its parents and sets its mode to 0700; errors
// are ignored (the logger then stays on standard error).
void prepare_log_folder(const std::filesystem::path& dir);

// Moves the last run's vostrelle.log to vostrelle.previous.log, replacing an
// older one. On failure writes "Failed to rotate previous session log: {}" to
// standard error and goes on.
void keep_previous_log(const std::filesystem::path& dir);

// Sends every line from now on to `dir`/vostrelle.log (and standard output).
// Returns false, and keeps writing to standard error, when the file cannot be
// opened. Calling it again switches to the new folder.
bool init_file_logging(const std::filesystem::path& dir, const FileLogOptions& options = {});

// prepare_log_folder, keep_previous_log and init_file_logging.
bool start_file_logging(const std::filesystem::path& dir, const FileLogOptions& options = {});

// Closes the file; later lines go to standard error again.
void stop_file_logging();

// Pushes buffered lines to their files (every line is flushed as written; this
// is for callers about to end the process).
void flush();

}  // namespace vo::foundation::log
