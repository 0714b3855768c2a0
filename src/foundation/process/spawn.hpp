#pragma once
// Running the command lines that packages declare (scripts, lifecycle hooks,
// build commands): parse with the grammar of foundation/command_line.hpp, spawn
// directly or through `sh -c`, repair a missing executable bit once, and copy
// the child's output into the log line by line.
//
// Every child spawned here leads a process group of its own, so
// `Child::kill_group` stops a script together with everything it started.

#include "foundation/process/child_process.hpp"
#include "foundation/process/command_line.hpp"
#include "foundation/process/output_lines.hpp"

#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace vo::foundation {
class Runtime;
}

namespace vo::foundation::process {

// Why a child could not be started. The application reports every case as an
// internal_error with `message()`.
struct SpawnError {
    enum class Kind {
        Parse,  // the command line does not follow the grammar
        Spawn,  // the program or the shell could not be started
    };
    Kind kind = Kind::Spawn;
    std::string subject;  // "script", "hook", "build"
    std::string detail;   // the parser's or the system's reason, with what it names

    // "Failed to parse {subject}: {detail}" / "Failed to spawn {subject}: {detail}"
    [[nodiscard]] std::string message() const;
};

// Output lines longer than the buffer are still read whole.
inline constexpr std::size_t kForwardBufferSize = 8 * 1024;

// Parses `command_line` and starts it in `cwd` with `extra_env` set on top of
// the environment the program was started with. Standard input is the null device; standard
// output and standard error are pipes the caller must drain. `label` prefixes
// the log lines, `subject` ("script", "hook", "build") names the child in errors.
// A failed spawn names the working directory when the child could not enter it,
// else the program path when the package gave one.
[[nodiscard]] std::expected<Child, SpawnError> spawn_dispatch(std::string_view command_line,
                                                              const std::filesystem::path& cwd,
                                                              const Environment& extra_env, std::string_view label,
                                                              std::string_view subject);

// Starts `program` with `args` without a shell: a bare name is searched on the
// child's PATH, a relative path is taken from `cwd`. A package file that lacks
// its executable bit is made executable and started again, once.
[[nodiscard]] std::expected<Child, SpawnError> spawn_argv(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::filesystem::path& cwd,
                                                          const Environment& extra_env, std::string_view subject);

// `spawn_dispatch` with the subject "script", whose standard output (at debug)
// and standard error (at warn) are forwarded to the log by tasks on the global
// runtime. The returned child has no pipes left; its owner waits for it.
[[nodiscard]] std::expected<Child, SpawnError> spawn_detached_shell(std::string_view command_line,
                                                                    const std::filesystem::path& cwd,
                                                                    const Environment& extra_env,
                                                                    std::string_view label);

// Logs each line of `stream` as "[label] line" until the stream ends, at most
// `kMaxForwardedLines` of them; the rest are counted. Text that is not valid
// UTF-8 is logged with U+FFFD in place of the bad bytes. Blocks the calling
// thread; closes the stream at the end.
void forward_lines(UniqueFd stream, std::string label, ForwardLevel level);

// The same as a task on `runtime`'s workers, reading without blocking a thread.
// The future is ready when the stream has ended and the last line is logged.
std::future<void> start_forwarding(Runtime& runtime, UniqueFd stream, std::string label, ForwardLevel level);

}  // namespace vo::foundation::process
