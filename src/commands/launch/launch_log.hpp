#pragma once
// The launch log of a project: a header recording what a launch started and
// with which environment (values that could hold secrets shown only by their
// length), then everything Houdini writes. The run before stays beside it.

#include "commands/launch/environment.hpp"
#include "foundation/io/unique_fd.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::launch {

// "  project: …\n  houdini: …\n  executable: …\n  project_dir: …\n  env:\n" and
// one line per variable, sorted by name; only a few known-harmless values are
// written, every other value as "<redacted len=N>" (N in bytes).
[[nodiscard]] std::string format_launch_summary(std::string_view project_id, std::string_view houdini_version,
                                                std::string_view executable, const std::filesystem::path& project_dir,
                                                const EnvMap& env);

struct LaunchLog {
    std::filesystem::path path;
    foundation::UniqueFd file;  // open for appending, mode 0600
    // The same file open for reading, whatever later launches make of its
    // name; empty when it could not be opened again as that regular file.
    foundation::UniqueFd reader;
};

// What names one kind of per-project log: logs/<folder>/<folder>-<id>.log, and
// the words its errors use ("launch log", "houdini log dir").
struct ProjectLogKind {
    std::string_view folder;
    std::string_view name;
    std::string_view dir_name;
    std::string_view log_target;
};

// Moves logs/<folder>/<folder>-<id>.log to "<folder>-<id>.previous.log" and
// opens a new one for appending. The id must be one plain path component, so
// no id can write or rename a file outside the folder.
[[nodiscard]] std::expected<LaunchLog, model::AppError> rotate_and_open_project_log(const ProjectLogKind& kind,
                                                                                    std::string_view project_id);

// ~/.vostrelle/logs/houdini/houdini-<id>.log: moves the current log to
// "houdini-<id>.previous.log", opens a new one (and its reader) and writes
// the redacted header.
[[nodiscard]] std::expected<LaunchLog, model::AppError> rotate_and_open_launch_log(std::string_view project_id,
                                                                                   std::string_view summary);

// The last line Houdini wrote to the launch log open as `reader` that is not
// blank (what it said as it stopped: "No licenses could be found…"), read
// from the end of the file, without the header, made valid UTF-8, without
// surrounding blanks and cut to a few hundred bytes between two characters.
// Nothing when Houdini wrote nothing or `reader` is not a regular file that
// can be read.
[[nodiscard]] std::optional<std::string> last_houdini_line(const foundation::UniqueFd& reader);

// Writes the last line Houdini wrote to its launch log into the application
// log when its session ends, in the form "Session <id> (pid <pid>) ended; the
// last line of its launch log: <line>", which the window quotes on the card of
// a Houdini that did not start.
void log_last_houdini_line(std::string_view session_id, std::uint32_t pid, const foundation::UniqueFd& reader);

}  // namespace vo::commands::launch
