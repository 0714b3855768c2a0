#pragma once
// The remote control API's lifecycle: a loopback HTTP server that local tools
// (the assistant plug-in's MCP server, a command-line client) use to run the
// commands of the remote command table with a bearer token.
//
//   state.manage(std::make_shared<remote_api::RemoteApiControl>());
//   remote_api::start(ctx);       // reads remote_api_enabled; binds in this thread
//   control.is_running();
//   remote_api::stop(ctx);        // graceful: requests in progress finish
//
// The control is found through the managed state of `ctx`, which must outlive
// the server.

#include "commands/settings/remote_api_switch.hpp"
#include "foundation/build_info.hpp"
#include "ipc/command.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vo::remote_api {

inline constexpr std::uint16_t kDefaultPort = 18925;

namespace detail {
struct Serving;
}

class RemoteApiControl final : public commands::settings::RemoteApiSwitch {
public:
    struct Options {
        // 0 asks the system for a free port (tests); bound_port() tells which.
        std::uint16_t port = kDefaultPort;
        // Reported by /v1/health.
        std::string version{foundation::build_info::version()};
        // How long a connection may take to send its whole request head.
        std::chrono::milliseconds head_deadline{10'000};
    };

    RemoteApiControl() : RemoteApiControl(Options{}) {}
    explicit RemoteApiControl(Options options);
    ~RemoteApiControl() override;
    RemoteApiControl(const RemoteApiControl&) = delete;
    RemoteApiControl& operator=(const RemoteApiControl&) = delete;

    // Set from a successful start until a stop, or until the server ends by
    // itself: a server that is gone never reports running.
    [[nodiscard]] bool is_running() const override;
    // The port clients use: the bound one while running, else the configured one.
    [[nodiscard]] std::uint16_t port() const override;
    void start(const ipc::Context& app) override;
    void stop(const ipc::Context& app) override;
    // After a stop: true once every request under way has been answered and
    // its connection closed; false when `deadline` came first.
    [[nodiscard]] bool wait_finished(std::chrono::steady_clock::time_point deadline) const;
    // The port the running server listens on; 0 when not running.
    [[nodiscard]] std::uint16_t bound_port() const;
    [[nodiscard]] const Options& options() const { return options_; }

    // Shared with the serving task, which clears `serving` when it ends by itself.
    struct Inner {
        mutable std::mutex mutex;
        std::shared_ptr<detail::Serving> serving;  // present exactly while running
        // Stopped or failed servers whose last requests may still be running.
        std::vector<std::shared_ptr<detail::Serving>> retired;
        bool running = false;
        std::uint16_t port = 0;
    };

private:
    friend void start(const ipc::Context& app);
    friend void stop(const ipc::Context& app);

    Options options_;
    std::shared_ptr<Inner> inner_;
};

// Starts the server when the setting `remote_api_enabled` allows it (default
// true) and it is not running. The port is bound in the caller's thread; every
// outcome is logged, none returned.
void start(const ipc::Context& app);

// Asks a running server to stop accepting and finish what it serves; does not
// wait. Without a running server it does nothing.
void stop(const ipc::Context& app);

}  // namespace vo::remote_api
