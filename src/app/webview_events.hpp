#pragma once
// Delivers the backend's typed events to every webview of the shell.

#include "foundation/events.hpp"

#include <memory>

namespace vo::app {

class Shell;

class WebviewEventSink final : public foundation::events::EventSink {
public:
    explicit WebviewEventSink(Shell& shell) : shell_(shell) {}
    // Queues the event for every webview; callable from any thread.
    std::expected<void, std::string> deliver(std::string_view event_name, std::string_view payload_json) override;
    // Reports, on the main thread, whether a page took the event.
    void deliver_reported(std::string_view event_name, std::string_view payload_json,
                          std::function<void(std::expected<void, std::string>)> done) override;

private:
    Shell& shell_;
};

// The registry of every UI event, by record type name, in registration order.
[[nodiscard]] std::shared_ptr<foundation::events::EventRegistry> build_event_registry();

}  // namespace vo::app
