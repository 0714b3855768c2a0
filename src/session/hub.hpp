#pragma once
// What the session workers (socket, reaper, wait threads) reach of the
// application: the one registry, the UI's event channel and the record of
// what launched Houdinis hold. Any may be missing (tests, or a start-up that
// has none); the workers then skip the part.

#include "foundation/events.hpp"
#include "session/registry.hpp"

#include <memory>

namespace vo::session {

class LaunchHolds;

struct SessionHub {
    std::shared_ptr<SessionRegistry> registry;
    std::shared_ptr<const foundation::events::AppEvents> events;
    std::shared_ptr<LaunchHolds> holds = nullptr;
};

// Sends SessionChangedEvent when there is an event channel.
void emit_changed(const SessionHub& hub);

}  // namespace vo::session
