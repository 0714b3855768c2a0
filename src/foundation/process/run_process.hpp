#pragma once
// Running a child to its end under supervision: the helper behind hooks,
// hython, uv, git, the SideFX installer and dev builds.
//
//   process::Command cmd{.program = "git", .args = {"pull", "--ff-only", "-q"}, .cwd = dir};
//   auto r = process::run(cmd, {.time_limit = 120s, .stop = token});
//   if (!r) ...                       // could not start: r.error() is the system's error
//   if (r->timed_out || !r->status.success()) ... r->err ...
//
// The child always leads its own process group, so a time-out, an idle
// time-out or a stop request kills everything it started (SIGKILL to the
// group). The call blocks its thread: run it on the blocking pool
// (`Runtime::spawn_blocking`), never on a worker. It waits on its own child
// only and reaps it before returning.

#include "foundation/process/child_process.hpp"
#include "foundation/process/output_lines.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace vo::foundation::process {

enum class OutputStream { Stdout, Stderr };

struct ForwardTo {
    std::string label;
    ForwardLevel level = ForwardLevel::Debug;
};

struct StreamOptions {
    bool capture = true;               // keep the bytes in RunResult
    std::optional<ForwardTo> forward;  // also log the lines, under the per-stream cap
};

struct RunOptions {
    StreamOptions out;
    StreamOptions err;
    // Each line as it arrives (LF split, CR dropped, bad UTF-8 replaced), on the
    // thread that called run().
    std::function<void(OutputStream, std::string_view line)> on_line;
    // Kill once this much time has passed since the start.
    std::optional<std::chrono::milliseconds> time_limit;
    // Kill once no output has arrived on either pipe for this long.
    std::optional<std::chrono::milliseconds> idle_limit;
    // Kill when a stop is requested.
    std::stop_token stop;
    // After the child ends, how long to keep reading pipes that a surviving
    // grandchild holds open once a kill has been sent. Without a kill, pipes
    // are read to their end.
    std::chrono::milliseconds drain_after_kill{2000};
};

struct RunResult {
    ExitStatus status;
    std::string out;  // raw bytes, when captured
    std::string err;
    bool timed_out = false;       // time_limit passed
    bool idle_timed_out = false;  // idle_limit passed
    bool cancelled = false;       // stop requested
    std::chrono::milliseconds duration{0};
};

// Starts `command` (its piped streams are read here; other streams go where
// the command says) and waits for it. Fails only when it cannot start or
// cannot be waited for.
[[nodiscard]] std::expected<RunResult, std::error_code> run(Command command, const RunOptions& options = {});

// The same for a child someone else started (a package command line through
// `spawn_dispatch`, say), its pipes not yet taken. A kill reaches its whole
// process group only when it leads one.
[[nodiscard]] std::expected<RunResult, std::error_code> run_child(Child child, const RunOptions& options = {});

}  // namespace vo::foundation::process
