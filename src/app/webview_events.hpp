#pragma once
// Delivers the backend's typed events to every webview of the shell.

#include "foundation/events.hpp"

#include <memory>

namespace vo::app {

class Shell;

class WebviewEventSink final : public foundation::events::EventSink {
public:
    // Delivers to `shell` until detach(); made on the main thread.
    explicit WebviewEventSink(Shell& shell);
    // Queues the event for every webview; callable from any thread.
    std::expected<void, std::string> deliver(std::string_view event_name, std::string_view payload_json) override;
    // Reports, on the main thread, whether a page took the event.
    void deliver_reported(std::string_view event_name, std::string_view payload_json,
                          std::function<void(std::expected<void, std::string>)> done) override;
    // Drops every event from now on, those already on their way to the main
    // thread included (a reported one is never reported); main thread only,
    // before the shell is destroyed.
    void detach();

private:
    // The shell while it stands. Set, read and cleared on the main thread
    // only; other threads merely hold it.
    struct Target {
        Shell* shell;
    };
    std::shared_ptr<Target> target_;
};

// Detaches the sink as it goes out of scope: declared after the shell, it
// goes before it on every way out.
class DetachOnExit {
public:
    explicit DetachOnExit(std::shared_ptr<WebviewEventSink> sink) : sink_(std::move(sink)) {}
    DetachOnExit(const DetachOnExit&) = delete;
    DetachOnExit& operator=(const DetachOnExit&) = delete;
    ~DetachOnExit() { sink_->detach(); }

private:
    std::shared_ptr<WebviewEventSink> sink_;
};

// The registry of every UI event, by record type name, in registration order.
[[nodiscard]] std::shared_ptr<foundation::events::EventRegistry> build_event_registry();

}  // namespace vo::app
