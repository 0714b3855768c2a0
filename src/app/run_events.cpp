/*
 * Turns a second launch into log records, a possible deep-link dispatch and a raised window, and a
 * reopen request into a raised window only when none is visible. Building the records is kept
 * apart from writing them, so it needs no Shell.
 */
#include "app/run_events.hpp"

#include "app/deep_links.hpp"
#include "app/identity.hpp"
#include "app/shell.hpp"

#include <fmt/format.h>

namespace vo::app {

namespace log = vo::foundation::log;
constexpr std::string_view kRunEventsTarget = "vostrelle_desktop_lib";

std::vector<LogRecord> second_launch_records(const std::vector<std::string>& argv) {
    std::vector<LogRecord> out;
    for (const auto& a : argv) {
        if (!a.starts_with(config::kDeepLinkPrefix)) continue;
        if (argv.size() == 2) {
            // The size counts the executable: {program, link} is 2 and lands here, while {program,
            // --automation, link} is 3 and gets the warning.
            out.push_back({log::Level::Info, "Second instance carried a deep link — forwarded to the handler"});
        } else {
            out.push_back(
                {log::Level::Warn,
                 fmt::format("Second instance carried a deep link but argv has {} entries (expected 2). The "
                             "deep-link plugin only forwards a URL that is the sole argument, so this callback was "
                             "dropped and sign-in will not complete. Check the Exec= line of the desktop entry that "
                             "handles x-scheme-handler/vostrelle — it should end in `%u` and pass no other "
                             "arguments.",
                             argv.size())});
        }
        // The first link settles the record: two links in one launch give a single warning, with a
        // count of 3.
        break;
    }
    // Added with or without a link, so the result is never empty and this record comes last.
    out.push_back({log::Level::Info, "Second instance launched — focusing existing window"});
    return out;
}

void handle_second_launch(Shell& shell, const std::vector<std::string>& argv) {
    for (const auto& r : second_launch_records(argv)) log::write(r.level, kRunEventsTarget, r.message);
    // Only a link that is the sole argument goes on to its handler.
    if (auto link = deep_links::sole_link(argv)) deep_links::dispatch(*link);
    // Runs even when no link was dispatched, so a plain second launch still shows the window.
    shell.bring_to_front();
}

void handle_reopen(Shell& shell) {
    if (shell.any_window_visible()) return;
    log::info(kRunEventsTarget, "Dock reopen with no visible windows — focusing existing window");
    shell.bring_to_front();
}

}  // namespace vo::app
