/*
 * Turns the page's update and restart commands into calls on a shared Updater, run as posted jobs
 * so that network and disk work does not hold up the caller. A command is matched by prefix and
 * operation, its rid is checked before a download or install is posted, and each outcome becomes a
 * Reply whose text is JSON. Progress travels separately, from the Updater through a sink to the
 * event channel, while the reply goes out once at the end.
 */
#include "app/update/plugin.hpp"

#include "foundation/json/json_reader.hpp"
#include "foundation/json/json_text.hpp"
#include "foundation/process/task_runtime.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

namespace vo::app::update {

namespace json = vo::foundation::json;

namespace {

constexpr std::string_view kPrefix = "plugin:updater|";

// The message is encoded as a JSON string, so quotes and line breaks in it are escaped and the
// reply still parses.
ipc::Reply failure(const std::string& message) { return ipc::Reply{false, json::to_text(nlohmann::json(message))}; }

ipc::Reply done(const std::expected<void, std::string>& result) {
    return result ? ipc::Reply{true, "null"} : failure(result.error());
}

// A missing, non-object or wrongly typed argument yields none. The range test comes before the
// cast because 4294967296 would otherwise wrap to 0, a different handle.
std::optional<std::uint32_t> rid_of(const json::Value* args) {
    const json::Value* rid = args && args->is_object() ? args->find("rid") : nullptr;
    if (rid == nullptr || rid->kind() != json::Value::Kind::UInt) return std::nullopt;
    if (rid->as_uint() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(rid->as_uint());
}

nlohmann::json update_json(const Update& u) {
    auto optional = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
    return {{"rid", u.rid},
            {"currentVersion", u.current_version},
            {"version", u.version},
            {"date", optional(u.date)},
            {"body", optional(u.body)}};
}

}  // namespace

std::string download_event_name(std::uint32_t rid) { return "plugin:updater:download-" + std::to_string(rid); }

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<Updater> updater, std::shared_ptr<foundation::events::EventSink> events,
                             std::function<void()> restart)
    : updater_(std::move(updater)), events_(std::move(events)), restart_(std::move(restart)) {}

bool UpdaterPlugin::answer(const std::string& cmd, const json::Value* args, std::function<void(ipc::Reply)> deliver) {
    auto& runtime = foundation::Runtime::global();
    if (cmd == "plugin:process|restart") {
        deliver(ipc::Reply{true, "null"});
        // Posted only after the reply has been handed over, since the restart ends this process.
        runtime.post_blocking([restart = restart_] { restart(); });
        return true;
    }
    if (!std::string_view(cmd).starts_with(kPrefix)) return false;
    const std::string op = cmd.substr(kPrefix.size());
    if (op == "check") {
        runtime.post_blocking([updater = updater_, deliver = std::move(deliver)] {
            auto found = updater->check();
            if (!found) return deliver(failure(found.error()));
            deliver(ipc::Reply{true, *found ? json::to_text(update_json(**found)) : "null"});
        });
        return true;
    }
    if (op != "download" && op != "install" && op != "download_and_install") return false;
    auto rid = rid_of(args);
    if (!rid) {
        deliver(failure("invalid argument 'rid': expected an update handle"));
        return true;
    }
    // The job holds its own shared pointers and the rid by value, so it depends neither on this
    // object nor on the caller's args still existing.
    runtime.post_blocking([updater = updater_, events = events_, op, rid = *rid, deliver = std::move(deliver)] {
        const std::string event = download_event_name(rid);
        const EventSink sink = [&events, &event](const DownloadEvent& e) {
            (void)events->deliver(event, event_json(e));
        };
        if (op == "download") return deliver(done(updater->download(rid, sink)));
        if (op == "install") return deliver(done(updater->install(rid)));
        deliver(done(updater->download_and_install(rid, sink)));
    });
    return true;
}

}  // namespace vo::app::update
