#include "ipc/catalogue.hpp"

#include "commands/settings/register.hpp"

namespace vo::ipc {

namespace {

commands::table::CommandTable build_table() {
    commands::table::CommandTable t;
    commands::settings::register_settings_commands(t);
    return t;
}

}  // namespace

const commands::table::CommandTable& command_table() {
    static const commands::table::CommandTable table = build_table();
    return table;
}

std::span<const Command> commands() { return command_table().commands(); }

std::vector<CommandRecord> export_command_catalog(TypeCollection& types) {
    std::vector<CommandRecord> out;
    for (const auto& c : commands()) {
        out.push_back(CommandRecord{c.mode == Mode::Task, std::string(c.name), c.describe_args(types),
                                    c.describe_result(types), std::string(c.docs), std::nullopt});
    }
    return out;
}

}  // namespace vo::ipc
