#pragma once
// Delivers UI calls to the commands of the catalogue: exact name match, task or
// inline execution, and exactly one reply per call.

#include "ipc/command.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vo::ipc {

// Takes a reply exactly once, from any thread.
using ReplyFn = std::function<void(Reply)>;
// Runs a detached task on the shared runtime.
using Spawner = std::function<void(std::function<void()>)>;

class Dispatcher {
public:
    Dispatcher(std::span<const Command> commands, Context context, Spawner spawn);

    // Returns false when no command has exactly this name (the caller then answers
    // "Command {} not found"); otherwise the call is answered once through
    // `reply`, inline before returning or later from a task.
    bool invoke_handler(std::string_view name, Payload payload, ReplyFn reply);

    // The dispatch-level refusal the UI gets for an unknown name.
    [[nodiscard]] static Reply not_found(std::string_view name);

private:
    std::unordered_map<std::string_view, const Command*> by_name_;
    Context context_;
    Spawner spawn_;
};

}  // namespace vo::ipc
