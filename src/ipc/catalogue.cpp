#include "ipc/catalogue.hpp"

#include "commands/settings/frontend_error.hpp"
#include "ipc/records.hpp"

namespace vo::ipc {

namespace {

namespace settings = vo::commands::settings;

std::vector<Command> build_table() {
    std::vector<Command> t;
    t.push_back(command(
        "report_frontend_error", Mode::Inline,
        "Writes an error reported by the UI into the application log at level error under the log target "
        "\"frontend\".",
        [](Context&, settings::FrontendError error) { settings::report_frontend_error(error); },
        arg<settings::FrontendError>("error")));
    return t;
}

}  // namespace

std::span<const Command> commands() {
    static const std::vector<Command> table = build_table();
    return table;
}

std::vector<CommandRecord> export_command_catalog(TypeCollection& types) {
    std::vector<CommandRecord> out;
    for (const auto& c : commands()) {
        out.push_back(CommandRecord{c.mode == Mode::Task, std::string(c.name), c.describe_args(types),
                                    c.describe_result(types), std::string(c.docs), std::nullopt});
    }
    return out;
}

const NamedType* TypeCollection::find(std::string_view name) const {
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : &it->second;
}

}  // namespace vo::ipc
