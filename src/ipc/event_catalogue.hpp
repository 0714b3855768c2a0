#pragma once
// The UI event catalogue: the 22 typed events the backend and the pages
// exchange, with their payload records, in registration order.

#include "commands/table/type_desc.hpp"

#include <span>
#include <string>
#include <string_view>

namespace vo::ipc {

using commands::table::FieldDesc;
using commands::table::NamedType;
using commands::table::TypeCollection;
using commands::table::TypeDesc;

struct EventRecord {
    std::string name;   // kebab-case of the payload type's name
    NamedType payload;  // a record without fields has the payload null
};

// The kebab-case event name of a record type's name ("SideFxProgressEvent" ->
// "side-fx-progress-event", "OAuthError" -> "o-auth-error").
[[nodiscard]] std::string event_name_of(std::string_view type_name);

// Every UI event, in registration order. Built once; lives for the process.
[[nodiscard]] std::span<const EventRecord> ui_events();

[[nodiscard]] bool is_ui_event(std::string_view name);

// Enters the enumerations the event payloads refer to (LaunchPhase, PreparationPhase).
void add_event_types(TypeCollection& types);

}  // namespace vo::ipc
