/*
 * Gathers the command rows of all areas into one table and describes its IPC commands for the
 * typed bindings. The areas first register into a scratch table; its IPC and remote rows are then
 * sorted separately, each by its own list, and moved into the final table. That table is built on
 * the first call of command_table, and commands and export_command_catalog both read from it.
 */
#include "ipc/catalogue.hpp"

#include "commands/auth/register.hpp"
#include "commands/authoring/register.hpp"
#include "commands/diagnostics/register.hpp"
#include "commands/houdini/register.hpp"
#include "commands/images/register.hpp"
#include "commands/launch/dev_build/register.hpp"
#include "commands/launch/headless/register.hpp"
#include "commands/launch/register.hpp"
#include "commands/projects/register.hpp"
#include "commands/quarn/register.hpp"
#include "commands/sessions/register.hpp"
#include "commands/settings/register.hpp"
#include "commands/sidefx/register.hpp"
#include "commands/teams/register.hpp"
#include "ipc/command_order.hpp"

#include <algorithm>

namespace vo::ipc {

namespace {

// Rows sorted by their name's place in `order`; a name the list lacks goes
// last, in registration order (the catalogue tests refuse that).
template <typename Row, std::size_t N>
std::vector<Row> in_order(std::vector<Row> rows, const std::array<std::string_view, N>& order) {
    // The rank is the index in the list, so create_project has rank 1 among the IPC commands. A
    // missing name makes find return the end, giving rank 140 there, one past the last valid
    // index.
    auto rank = [&](const Row& row) {
        return static_cast<std::size_t>(std::find(order.begin(), order.end(), row.name) - order.begin());
    };
    // Stability matters for rows of equal rank: unlisted names all share one.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return rank(a) < rank(b); });
    return rows;
}

commands::table::CommandTable build_table() {
    commands::table::CommandTable areas;
    commands::settings::register_settings_commands(areas);
    commands::auth::register_auth_commands(areas);
    commands::houdini::register_houdini_commands(areas);
    commands::projects::register_projects_commands(areas);
    commands::sidefx::register_sidefx_commands(areas);
    commands::teams::register_teams_commands(areas);
    commands::quarn::register_quarn_commands(areas);
    commands::sessions::register_sessions_commands(areas);
    commands::images::register_images_commands(areas);
    commands::authoring::register_authoring_commands(areas);
    commands::diagnostics::register_diagnostics_commands(areas);
    commands::launch::register_launch_commands(areas);
    commands::launch::headless::register_headless_commands(areas);
    commands::launch::dev_build::register_dev_build_commands(areas);

    commands::table::CommandTable t;
    // The loop keeps the sorted vector alive while its rows are moved out.
    for (auto& c : in_order(areas.commands(), kIpcCommandOrder)) t.add(std::move(c));
    for (auto& c : in_order(areas.remote_commands(), kRemoteCommandOrder)) t.add_remote(std::move(c));
    return t;
}

}  // namespace

const commands::table::CommandTable& command_table() {
    // Initialised once, even when several threads make the first call together. A registration
    // function must not call command_table itself, since re-entering this initialisation is
    // undefined behaviour.
    static const commands::table::CommandTable table = build_table();
    return table;
}

std::span<const Command> commands() { return command_table().commands(); }

std::vector<CommandRecord> export_command_catalog(TypeCollection& types) {
    std::vector<CommandRecord> out;
    for (const auto& c : commands()) {
        // Braces evaluate left to right, so types used by the arguments enter the collection
        // before those of the result.
        out.push_back(CommandRecord{c.mode == Mode::Task, std::string(c.name), c.describe_args(types),
                                    c.describe_result(types), std::string(c.docs), std::nullopt});
    }
    return out;
}

}  // namespace vo::ipc
