/*
 * Fills the command table with the Houdini commands, once as IPC rows and once as remote control
 * rows. The handlers keep no state and pass their arguments straight on, so a command offered both
 * ways runs the same function and follows the same rules. Edition preferences have IPC rows but no
 * remote ones.
 */
#include "commands/houdini/register.hpp"

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/editions.hpp"
#include "commands/houdini/installation.hpp"
#include "commands/houdini/uninstall.hpp"

namespace vo::commands::houdini {

namespace {

using table::arg;
using table::command;
using table::Context;
using table::Mode;
using table::remote_row;
using table::required;

// The arg<> entries stand in the same order and have the same types as the handler's parameters
// after the context; a change to one needs the same change to the other.
void add_ipc_rows(table::CommandTable& t) {
    t.add(command("discover_houdini_installations", Mode::Task, "Scans for the installed Houdini versions.",
                  [](Context&) { return discover_houdini_installations(); }));
    t.add(command(
        "validate_houdini_installation", Mode::Task,
        "Checks that a folder holds a Houdini installation and describes it.",
        [](Context&, std::string path) { return validate_houdini_installation(path); }, arg<std::string>("path")));
    t.add(command(
        "uninstall_houdini", Mode::Task,
        "Uninstalls a Houdini installation: its files, and its record when the application installed it.",
        [](Context&, std::string path) { return uninstall_houdini(path); }, arg<std::string>("path")));
    // Differs from the single command on missing paths: a path that names nothing on disk and
    // nothing listed is dropped here, but is an error there. Any other refused path stops the
    // whole batch before the prompt, and an empty list succeeds without one.
    t.add(command(
        "uninstall_houdini_batch", Mode::Task, "Uninstalls several installations behind a single administrator prompt.",
        [](Context&, std::vector<std::string> paths) { return uninstall_houdini_batch(paths); },
        arg<std::vector<std::string>>("paths")));
    // HoudiniEdition gets its text form and type description from installation.hpp, which must
    // stay included ahead of this row.
    t.add(command(
        "set_project_houdini_edition", Mode::Task,
        "Sets this machine's Houdini edition preference for a personal or team project, keyed by its target "
        "id; "
        "never synced and never shared; \"auto\" clears the preference.",
        [](Context&, std::string project_id, db::HoudiniEdition edition) {
            return set_project_houdini_edition(project_id, edition);
        },
        arg<std::string>("project_id"), arg<db::HoudiniEdition>("edition")));
    t.add(command("list_project_houdini_editions", Mode::Task,
                  "Every project's edition preference; projects left on \"auto\" are absent, so a missing key "
                  "means \"auto\".",
                  [](Context&) { return list_project_houdini_editions(); }));
}

// Argument types are given here as text, so "string[]" has to be kept in step with the handler's
// std::vector<std::string> by hand.
void add_remote_rows(table::CommandTable& t) {
    using Ctx = const Context&;
    t.add_remote(remote_row("discover_houdini_installations", "Discover installed Houdini versions.",
                            [](Ctx) { return discover_houdini_installations(); }));
    t.add_remote(remote_row(
        "validate_houdini_installation", "Validate a Houdini install path.",
        [](Ctx, std::string path) { return validate_houdini_installation(path); }, required("path", "string")));
    t.add_remote(remote_row(
        "uninstall_houdini", "Uninstall the Houdini install at a path.",
        [](Ctx, std::string path) { return uninstall_houdini(path); }, required("path", "string")));
    t.add_remote(remote_row(
        "uninstall_houdini_batch", "Uninstall multiple Houdini installs.",
        [](Ctx, std::vector<std::string> paths) { return uninstall_houdini_batch(paths); },
        required("paths", "string[]")));
}

}  // namespace

void register_houdini_commands(table::CommandTable& t) {
    add_ipc_rows(t);
    add_remote_rows(t);
}

}  // namespace vo::commands::houdini
