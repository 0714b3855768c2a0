#pragma once
// The teams area's rows: its IPC commands (teams, members, team projects,
// drafts and the sync of team projects).

#include "commands/table/command_table.hpp"

namespace vo::commands::teams {

void register_teams_commands(table::CommandTable& t);

}  // namespace vo::commands::teams
