/*
 * Binds four IPC command names to the functions of the logs namespace, each through a small lambda
 * that passes on the application handle or the argument and returns the function's result.
 */
#include "commands/diagnostics/register.hpp"

#include "commands/diagnostics/logs.hpp"

#include <cstdint>
#include <optional>

namespace vo::commands::diagnostics {

using table::arg;
using table::command;
using table::Context;
using table::Mode;

void register_diagnostics_commands(table::CommandTable& t) {
    t.add(command("logs_open", Mode::Task, "Shows and focuses the logs window.",
                  [](Context& ctx) { return logs::logs_open(ctx.app); }));
    // The lambda returns nothing, so this row has no error to pass on, even when there is no
    // application handle.
    t.add(command("logs_close", Mode::Task, "Hides the logs window; never fails.",
                  [](Context& ctx) { logs::logs_close(ctx.app); }));
    // An omitted maxBytes arrives as an empty optional, and read_app_log fills in
    // kDefaultTailBytes. The 262144 in the text repeats that constant and has to change with it.
    t.add(command(
        "read_app_log", Mode::Task,
        "The end of the application log ~/.vostrelle/logs/vostrelle.log, at most maxBytes bytes counted from the end "
        "(default 262144), so the viewer never loads the whole file; \"\" before the log exists.",
        [](Context&, std::optional<std::uint32_t> max_bytes) { return logs::read_app_log(max_bytes); },
        arg<std::optional<std::uint32_t>>("max_bytes")));
    t.add(command("create_error_report", Mode::Task,
                  "Writes a redacted zip of system information and the recent logs into "
                  "~/.vostrelle/logs/error-reports/ and returns its path; nothing is sent anywhere.",
                  [](Context&) { return logs::create_error_report(); }));
}

}  // namespace vo::commands::diagnostics
