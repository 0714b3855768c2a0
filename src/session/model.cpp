/*
 * Turns a session record into JSON and back, and gives the fixed words for its state and source.
 * to_json writes the words that state_json and source_json return, and read_json maps the same
 * words back to enum values through its own tables. The two sides must stay in step: a word
 * changed on one side alone makes records already saved unreadable.
 */
#include "session/model.hpp"

#include "foundation/text/time.hpp"

#include <nlohmann/json.hpp>

namespace vo::session {

namespace json = foundation::json;

// There is no default case, so the compiler can warn when a new enumerator has no word. The return
// after the switch is reached only by a value that names no enumerator.
std::string_view state_json(SessionState s) {
    switch (s) {
        case SessionState::Starting: return "starting";
        case SessionState::Running: return "running";
        case SessionState::Unresponsive: return "unresponsive";
        case SessionState::BridgeUnavailable: return "bridge_unavailable";
        case SessionState::Exited: return "exited";
        case SessionState::Crashed: return "crashed";
    }
    return "starting";
}

// These spellings are for log text; the tables in read_json do not list them, so they must not end
// up in a saved record.
std::string_view state_log(SessionState s) {
    switch (s) {
        case SessionState::Starting: return "Starting";
        case SessionState::Running: return "Running";
        case SessionState::Unresponsive: return "Unresponsive";
        case SessionState::BridgeUnavailable: return "BridgeUnavailable";
        case SessionState::Exited: return "Exited";
        case SessionState::Crashed: return "Crashed";
    }
    return "Starting";
}

// Whatever is not Spawned reads as adopted, so a third source would need its own word here and in
// read_json.
std::string_view source_json(SessionSource s) { return s == SessionSource::Spawned ? "spawned" : "adopted"; }

// These are the two states that launcher::classify yields. Unresponsive and BridgeUnavailable do
// not count as ends: a session in either may still have a process.
bool is_terminal(SessionState s) { return s == SessionState::Exited || s == SessionState::Crashed; }

std::string now_text() { return foundation::time::to_db_string(foundation::time::now()); }

namespace {

// Keeps the key present when the value is unset: a pid of 1234 is written as 1234, an empty one as
// null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so the order of the assignments below is the order of the
// keys. launch_package_paths is not written either, so it does not survive a save and reload.
nlohmann::ordered_json to_json(const Session& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["sessionId"] = s.session_id;
    o["launchNonce"] = s.launch_nonce;
    o["pid"] = or_null(s.pid);
    // Unlike the optional values around it, an unset path drops its key instead of writing null;
    // custom_name does the same.
    if (s.exe_path) o["exePath"] = *s.exe_path;
    o["port"] = or_null(s.port);
    o["state"] = state_json(s.state);
    o["projectId"] = or_null(s.project_id);
    o["hipFile"] = or_null(s.hip_file);
    if (s.custom_name) o["customName"] = *s.custom_name;
    o["activity"] = or_null(s.activity);
    o["lastHeartbeat"] = or_null(s.last_heartbeat);
    o["source"] = source_json(s.source);
    o["startedAt"] = s.started_at;
    // A session with no recorded end has a null exit. Inside the nested object the code can be
    // null as well, as it is for a process ended by a signal.
    if (s.exit) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["code"] = or_null(s.exit->code);
        e["kind"] = s.exit->kind;
        e["at"] = s.exit->at;
        o["exit"] = std::move(e);
    } else {
        o["exit"] = nullptr;
    }
    o["useDevOverrides"] = s.use_dev_overrides;
    return o;
}

// kind is read as plain text, so a word other than the four the launcher writes is accepted too.
json::Result<void> read_json(const json::Value& v, ExitInfo& out) {
    return json::read_struct(v, "ExitInfo",
                             {json::field("code", out.code), json::field("kind", out.kind), json::field("at", out.at)});
}

json::Result<void> read_json(const json::Value& v, Session& out) {
    // token and owned are not in the field list below, so without this reset a reused out would
    // keep its old values.
    out.token.clear();
    out.owned = false;
    out.use_dev_overrides = false;
    // An enum travels as a word, so it needs its own reader. A word outside the table is an error,
    // and out.state then keeps the value it had.
    auto state = [&out](const json::Value& x) -> json::Result<void> {
        auto r = json::read_variant<SessionState>(x, {{"starting", SessionState::Starting},
                                                      {"running", SessionState::Running},
                                                      {"unresponsive", SessionState::Unresponsive},
                                                      {"bridge_unavailable", SessionState::BridgeUnavailable},
                                                      {"exited", SessionState::Exited},
                                                      {"crashed", SessionState::Crashed}});
        if (!r) return std::unexpected(r.error());
        out.state = *r;
        return {};
    };
    auto source = [&out](const json::Value& x) -> json::Result<void> {
        auto r = json::read_variant<SessionSource>(
            x, {{"spawned", SessionSource::Spawned}, {"adopted", SessionSource::Adopted}});
        if (!r) return std::unexpected(r.error());
        out.source = *r;
        return {};
    };
    // The state and source readers write straight into out, so after an error it can hold a mix of
    // new and old values. Use it only when the result is a success.
    return json::read_struct(v, "Session",
                             {
                                 json::field("sessionId", out.session_id),
                                 json::field("launchNonce", out.launch_nonce),
                                 json::field("pid", out.pid),
                                 json::field("exePath", out.exe_path),
                                 json::field("port", out.port),
                                 json::custom_field("state", json::Presence::Required, state),
                                 json::field("projectId", out.project_id),
                                 json::field("hipFile", out.hip_file),
                                 json::field("customName", out.custom_name),
                                 json::field("activity", out.activity),
                                 json::field("lastHeartbeat", out.last_heartbeat),
                                 json::custom_field("source", json::Presence::Required, source),
                                 json::field("startedAt", out.started_at),
                                 json::field("exit", out.exit),
                                 json::field_or_default("useDevOverrides", out.use_dev_overrides),
                             });
}

// Null replaces whatever out held. A listener learns only that something changed and has to ask
// for the sessions itself.
void SessionChangedEvent::write_json(nlohmann::ordered_json& out) const { out = nullptr; }

}  // namespace vo::session
