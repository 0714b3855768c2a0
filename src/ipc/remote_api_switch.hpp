#pragma once
// The remote control API's on/off switch as the settings commands see it; the
// server itself lives in a later layer and registers itself under this type.

#include "ipc/command.hpp"

#include <cstdint>

namespace vo::ipc {

class RemoteApiSwitch {
public:
    virtual ~RemoteApiSwitch() = default;
    // Starts the server when its setting allows and it is not running.
    virtual void start(const Context& app) = 0;
    // Stops a running server; does not wait for it.
    virtual void stop(const Context& app) = 0;
    [[nodiscard]] virtual bool is_running() const = 0;
    // The port clients connect to.
    [[nodiscard]] virtual std::uint16_t port() const = 0;
};

}  // namespace vo::ipc
