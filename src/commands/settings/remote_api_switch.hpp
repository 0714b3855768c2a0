#pragma once
// The remote control API's on/off switch as the settings commands see it; the
// server itself lives in a later layer and registers itself under this type.

#include "commands/table/command.hpp"

#include <cstdint>

namespace vo::commands::settings {

class RemoteApiSwitch {
public:
    virtual ~RemoteApiSwitch() = default;
    // Starts the server when its setting allows and it is not running.
    virtual void start(const table::Context& app) = 0;
    // Stops a running server; does not wait for it.
    virtual void stop(const table::Context& app) = 0;
    [[nodiscard]] virtual bool is_running() const = 0;
    // The port clients connect to.
    [[nodiscard]] virtual std::uint16_t port() const = 0;
};

}  // namespace vo::commands::settings
