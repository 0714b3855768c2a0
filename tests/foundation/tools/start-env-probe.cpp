// Keeps its start environment as the application does, then changes its own
// environment and prints, on one line, what a child sees and what a command
// line expands: "<child's VO_PROBE>|<child's VO_PROBE_ADDED or unset>|
// <child's VO_EXTRA>|<expansion of $VO_PROBE>".
#include "foundation/process/command_line.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/process/start_environment.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

namespace process = vo::foundation::process;

int main() {
    process::keep_start_environment();
    ::setenv("VO_PROBE", "changed after start", 1);
    ::setenv("VO_PROBE_ADDED", "added after start", 1);
    auto run = process::run({.program = "sh",
                             .args = {"-c", R"(printf '%s|%s|%s' "$VO_PROBE" "${VO_PROBE_ADDED-unset}" "$VO_EXTRA")"},
                             .env = {{"VO_EXTRA", "given"}}});
    if (!run) return 2;
    const auto parsed = process::parse_command_line("echo $VO_PROBE", {});
    const auto* args = std::get_if<process::ArgumentList>(&parsed);
    if (args == nullptr || args->args.size() != 2) return 3;
    std::printf("%s|%s\n", run->out.c_str(), args->args[1].c_str());
    return 0;
}
