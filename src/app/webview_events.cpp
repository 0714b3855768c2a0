#include "app/webview_events.hpp"

#include "app/shell.hpp"
#include "ipc/event_catalogue.hpp"

namespace vo::app {

std::expected<void, std::string> WebviewEventSink::deliver(std::string_view event_name, std::string_view payload_json) {
    shell_.emit_to_webviews(event_name, std::string(payload_json));
    return {};
}

void WebviewEventSink::deliver_reported(std::string_view event_name, std::string_view payload_json,
                                        std::function<void(std::expected<void, std::string>)> done) {
    shell_.emit_to_webviews_reported(event_name, std::string(payload_json), [done = std::move(done)](bool taken) {
        if (taken) done({});
        else done(std::unexpected(std::string("no page took the event")));
    });
}

std::shared_ptr<foundation::events::EventRegistry> build_event_registry() {
    auto registry = std::make_shared<foundation::events::EventRegistry>();
    for (const auto& e : ipc::ui_events()) registry->add(e.payload.name, e.name);
    return registry;
}

}  // namespace vo::app
