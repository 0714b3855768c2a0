#pragma once
// Typed events from the backend to the web UI. Workers call `emit_event` from
// any thread and never learn whether the event arrived: a failure is logged as
// a warning and the event is lost (nothing is queued or retried).
//
// Adding an event is one struct:
//   struct UploadProgressEvent {
//       static constexpr std::string_view kTypeName = "UploadProgressEvent";
//       static constexpr std::string_view kName = "upload-progress-event";  // kebab-case of the type name
//       std::uint64_t sent_bytes = 0;
//       std::uint64_t total_bytes = 0;
//       // Writes the payload's keys in declared order (define it in a .cpp).
//       void write_json(nlohmann::ordered_json& out) const;
//   };
// then register it at start-up (`registry.add<UploadProgressEvent>()`) and send
// it with `emit_event(events, UploadProgressEvent{sent, total})`.

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vo::foundation::events {

// Where events go: every webview of the application (hidden windows included)
// and the backend's own listeners for that name. The desktop shell implements
// it over its webviews; tests record deliveries.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Delivers one event; `payload_json` is compact JSON text shared by all
    // receivers. With no receiver at all this succeeds. May be called from any thread.
    virtual std::expected<void, std::string> deliver(std::string_view event_name, std::string_view payload_json) = 0;
    // As deliver, for a caller that acts when no receiver takes the event:
    // `done` learns whether one did, possibly later and on another thread.
    // Sinks that deliver at once report deliver's own result.
    virtual void deliver_reported(std::string_view event_name, std::string_view payload_json,
                                  std::function<void(std::expected<void, std::string>)> done) {
        done(deliver(event_name, payload_json));
    }
};

// Which event types the application sends and under which names. Filled once
// at start-up, then read concurrently.
class EventRegistry {
public:
    // Registers a type under its own event name, or, for events registered on
    // behalf of a framework plug-in, under "plugin:{prefix}:{name}".
    void add(std::string_view type_name, std::string_view event_name,
             std::optional<std::string_view> plugin_prefix = std::nullopt);

    template <typename E>
    void add(std::optional<std::string_view> plugin_prefix = std::nullopt) {
        add(E::kTypeName, E::kName, plugin_prefix);
    }

    // The name an event of this type goes out under; empty when unregistered.
    [[nodiscard]] std::optional<std::string> name_of(std::string_view type_name) const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::string> names_;
};

// The application's event channel: what `emit_event` needs of it.
class AppEvents {
public:
    AppEvents(std::shared_ptr<const EventRegistry> registry, std::shared_ptr<EventSink> sink);
    [[nodiscard]] const EventRegistry& registry() const { return *registry_; }
    [[nodiscard]] EventSink& sink() const { return *sink_; }

private:
    std::shared_ptr<const EventRegistry> registry_;
    std::shared_ptr<EventSink> sink_;
};

template <typename E>
concept UiEvent = requires(const E& e, nlohmann::ordered_json& out) {
    { E::kTypeName } -> std::convertible_to<std::string_view>;
    { E::kName } -> std::convertible_to<std::string_view>;
    e.write_json(out);
};

// Only letters, digits, "-", "/", ":" and "_" may form an event name.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// What a failed emission leaves behind: a warning, or nothing at all for the
// events whose senders drop a failure silently (session changes, SideFX
// progress), which would otherwise repeat a warning per progress step.
enum class FailedEmission { Warn, Drop };

namespace detail {
void emit(const AppEvents& app, std::string_view type_name, std::string_view own_name,
          const std::function<void(nlohmann::ordered_json&)>& write, FailedEmission on_failure);
}  // namespace detail

// Sends `event` to the UI. Never fails: a bad name, a payload that cannot be
// written as JSON, or a failed delivery is logged as a warning (unless
// `on_failure` drops it), and an event type that start-up did not register as
// an error; the caller carries on.
template <UiEvent E>
void emit_event(const AppEvents& app, E event, FailedEmission on_failure = FailedEmission::Warn) {
    detail::emit(
        app, E::kTypeName, E::kName, [&event](nlohmann::ordered_json& out) { event.write_json(out); }, on_failure);
}

// ---- The foundation's own event records -------------------------------------

// Progress of a release archive upload; drives the release dialog's progress bar.
struct UploadProgressEvent {
    static constexpr std::string_view kTypeName = "UploadProgressEvent";
    static constexpr std::string_view kName = "upload-progress-event";
    std::uint64_t sent_bytes = 0;
    std::uint64_t total_bytes = 0;
    void write_json(nlohmann::ordered_json& out) const;
};

// A package script has ended; `exit_code` is empty when it ended without one.
struct PackageScriptFinishedEvent {
    static constexpr std::string_view kTypeName = "PackageScriptFinishedEvent";
    static constexpr std::string_view kName = "package-script-finished-event";
    std::string source_key;
    std::string script_name;
    std::optional<std::int32_t> exit_code;
    bool success = false;
    void write_json(nlohmann::ordered_json& out) const;
};

// A launch found packages of a project missing; Houdini started without them.
struct ProjectPackagesMissingEvent {
    static constexpr std::string_view kTypeName = "ProjectPackagesMissingEvent";
    static constexpr std::string_view kName = "project-packages-missing-event";
    std::string project_id;
    std::string name;
    std::uint64_t package_count = 0;
    void write_json(nlohmann::ordered_json& out) const;
};

// A project script has ended; `exit_code` is empty when it ended without one.
struct ScriptFinishedEvent {
    static constexpr std::string_view kTypeName = "ScriptFinishedEvent";
    static constexpr std::string_view kName = "script-finished-event";
    std::string project_id;
    std::string package_name;
    std::string script_name;
    std::optional<std::int32_t> exit_code;
    bool success = false;
    void write_json(nlohmann::ordered_json& out) const;
};

}  // namespace vo::foundation::events
