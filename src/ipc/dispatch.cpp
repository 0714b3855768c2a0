#include "ipc/dispatch.hpp"

#include <fmt/format.h>

#include <memory>

namespace vo::ipc {

using commands::table::detail::error_string;

Dispatcher::Dispatcher(std::span<const Command> commands, Context context, Spawner spawn)
    : context_(context), spawn_(std::move(spawn)) {
    by_name_.reserve(commands.size());
    for (const auto& c : commands) by_name_.emplace(c.name, &c);
}

Reply Dispatcher::not_found(std::string_view name) { return error_string(fmt::format("Command {} not found", name)); }

namespace {

// Bodies report failures as values; should one throw anyway, the call still
// gets its one reply instead of leaving the page waiting forever.
Reply run_guarded(const Command& command, Context& context, const Payload& payload) {
    try {
        return command.run(context, payload);
    } catch (const std::exception& e) {
        return error_string(fmt::format("Command {} failed: {}", command.name, e.what()));
    } catch (...) {
        return error_string(fmt::format("Command {} failed", command.name));
    }
}

}  // namespace

bool Dispatcher::invoke_handler(std::string_view name, Payload payload, ReplyFn reply) {
    // Every command name is 8 to 30 bytes; anything else cannot match.
    if (name.size() < 8 || name.size() > 30) return false;
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    const Command* command = it->second;
    if (command->mode == Mode::Inline) {
        reply(run_guarded(*command, context_, payload));
        return true;
    }
    // The call moves whole into the task, which owns the one reply from then on.
    auto call = std::make_shared<std::pair<Payload, ReplyFn>>(std::move(payload), std::move(reply));
    spawn_(
        [command, context = context_, call]() mutable { call->second(run_guarded(*command, context, call->first)); });
    return true;
}

}  // namespace vo::ipc
