/*
 * Carries typed events to the sink as a name and a JSON text. The registry maps each type name to
 * its outgoing name and must hold the type before its first emission. detail::emit then looks up
 * the name, checks its characters, lets the event write its payload and delivers the text,
 * stopping at the first step that fails.
 */
#include "foundation/events.hpp"

#include "foundation/json/json_text.hpp"
#include "foundation/log/log.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace vo::foundation::events {

namespace {
constexpr std::string_view kTarget = "vostrelle_desktop_lib::utils::events";

nlohmann::ordered_json exit_code_json(const std::optional<std::int32_t>& code) {
    return code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
}
}  // namespace

void EventRegistry::add(std::string_view type_name, std::string_view event_name,
                        std::optional<std::string_view> plugin_prefix) {
    // Prefix "shell" with event "done" gives "plugin:shell:done"; without a prefix the name stays
    // "done".
    std::string name =
        plugin_prefix ? fmt::format("plugin:{}:{}", *plugin_prefix, event_name) : std::string(event_name);
    std::unique_lock lock(mutex_);
    // Registering a type again replaces its earlier name.
    names_.insert_or_assign(std::string(type_name), std::move(name));
}

std::optional<std::string> EventRegistry::name_of(std::string_view type_name) const {
    std::shared_lock lock(mutex_);
    auto it = names_.find(std::string(type_name));
    if (it == names_.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released even if add replaces the entry.
    return it->second;
}

AppEvents::AppEvents(std::shared_ptr<const EventRegistry> registry, std::shared_ptr<EventSink> sink)
    : registry_(std::move(registry)), sink_(std::move(sink)) {
    // registry() and sink() dereference these pointers unchecked, so a null one stops the program
    // here.
    if (!registry_ || !sink_) {
        log::error(kTarget, "The event channel was built without its registry or sink");
        std::abort();
    }
}

bool is_valid_event_name(std::string_view name) {
    // An empty name passes, since no character fails the test.
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace detail {

void emit(const AppEvents& app, std::string_view type_name, std::string_view own_name,
          const std::function<void(nlohmann::ordered_json&)>& write, FailedEmission on_failure) {
    // The registry lock is held only inside the lookup, never while writing or delivering.
    const std::optional<std::string> name = app.registry().name_of(type_name);
    if (!name) {
        // Logged whatever on_failure says: Drop silences only the failures that go through the
        // lambda below.
        log::error(kTarget, "Failed to emit '{}' event: event type {} was never registered", own_name, type_name);
        return;
    }
    const auto failed = [&](std::string_view why) {
        if (on_failure == FailedEmission::Warn) log::warn(kTarget, "Failed to emit '{}' event: {}", own_name, why);
    };
    if (!is_valid_event_name(*name)) {
        failed("only alphanumeric, '-', '/', ':', '_' permitted for event names");
        return;
    }
    std::string payload;
    // Covers both the event's own write_json and the conversion to text, so an exception from
    // either loses this event without reaching the sender.
    try {
        nlohmann::ordered_json tree;
        write(tree);
        payload = json::to_text(tree);
    } catch (const std::exception& e) {
        failed(e.what());
        return;
    }
    if (auto delivered = app.sink().deliver(*name, payload); !delivered) failed(delivered.error());
}

}  // namespace detail

void UploadProgressEvent::write_json(nlohmann::ordered_json& out) const {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, here
    // with its keys in the listed order.
    out = {{"sentBytes", sent_bytes}, {"totalBytes", total_bytes}};
}

void PackageScriptFinishedEvent::write_json(nlohmann::ordered_json& out) const {
    out = {{"sourceKey", source_key},
           {"scriptName", script_name},
           {"exitCode", exit_code_json(exit_code)},
           {"success", success}};
}

void ProjectPackagesMissingEvent::write_json(nlohmann::ordered_json& out) const {
    out = {{"projectId", project_id}, {"name", name}, {"packageCount", package_count}};
}

void ScriptFinishedEvent::write_json(nlohmann::ordered_json& out) const {
    out = {{"projectId", project_id},
           {"packageName", package_name},
           {"scriptName", script_name},
           {"exitCode", exit_code_json(exit_code)},
           {"success", success}};
}

}  // namespace vo::foundation::events
