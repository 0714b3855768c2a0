#include "app/webview_events.hpp"

#include "app/shell.hpp"
#include "ipc/event_catalogue.hpp"

namespace vo::app {

WebviewEventSink::WebviewEventSink(Shell& shell) : target_(std::make_shared<Target>(Target{&shell})) {}

// Worker threads (a session's wait thread, watchers, downloads) may emit
// while the application exits: whether the shell still stands is asked only
// on the main thread, which is the one that destroys it.
std::expected<void, std::string> WebviewEventSink::deliver(std::string_view event_name, std::string_view payload_json) {
    run_on_main([target = target_, event = std::string(event_name), payload = std::string(payload_json)]() mutable {
        if (target->shell != nullptr) target->shell->emit_to_webviews(event, std::move(payload));
    });
    return {};
}

void WebviewEventSink::deliver_reported(std::string_view event_name, std::string_view payload_json,
                                        std::function<void(std::expected<void, std::string>)> done) {
    run_on_main([target = target_, event = std::string(event_name), payload = std::string(payload_json),
                 done = std::move(done)]() mutable {
        if (target->shell == nullptr) return;
        target->shell->emit_to_webviews_reported(event, std::move(payload), [done = std::move(done)](bool taken) {
            if (taken) done({});
            else done(std::unexpected(std::string("no page took the event")));
        });
    });
}

void WebviewEventSink::detach() { target_->shell = nullptr; }

std::shared_ptr<foundation::events::EventRegistry> build_event_registry() {
    auto registry = std::make_shared<foundation::events::EventRegistry>();
    for (const auto& e : ipc::ui_events()) registry->add(e.payload.name, e.name);
    return registry;
}

}  // namespace vo::app
