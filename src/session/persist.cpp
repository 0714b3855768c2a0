/*
 * Writes the session records to one JSON file in the application's own folder and reads them back
 * at start-up. A save renders the text first and then replaces the file under a process-wide
 * mutex; a load returns the whole list or nothing. Neither reports failure to its caller: problems
 * go to the log and the application carries on. Saving does not emit the change event, so a caller
 * that needs it calls emit_changed() itself.
 */
#include "session/persist.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "session/hub.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace vo::session {

void emit_changed(const SessionHub& hub) {
    // The UI lists the sessions again on its next change anyway: a failed
    // emission is dropped without a log entry.
    if (hub.events)
        foundation::events::emit_event(*hub.events, SessionChangedEvent{}, foundation::events::FailedEmission::Drop);
}

}  // namespace vo::session

namespace vo::session::persist {

namespace {
constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::persist";

// Saves come from several threads; one at a time keeps the file holding one
// whole snapshot, the latest one to finish.
std::mutex g_save_mutex;
}  // namespace

std::optional<std::filesystem::path> sessions_path() {
    auto dir = foundation::paths::vostrelle_dir();
    if (!dir) return std::nullopt;
    return *dir / "sessions.json";
}

// Strict handling makes dump() throw on a string that is not valid UTF-8, which save() catches and
// logs.
std::string render(const std::vector<Session>& records) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& r : records) arr.push_back(to_json(r));
    return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void save(const std::vector<Session>& records) {
    auto path = sessions_path();
    if (!path) {
        foundation::log::warn(kTarget, "Session persist: no home dir; snapshot skipped");
        return;
    }
    std::string text;
    try {
        text = render(records);
    } catch (const std::exception& e) {
        foundation::log::warn(kTarget, "Session persist: serialize failed: {}", e.what());
        return;
    }
    // Rendering is done by now, so a failed serialization leaves the file untouched and the lock
    // covers just the write.
    std::lock_guard lock(g_save_mutex);
    auto written = foundation::paths::write_atomic_0600(*path, text);
    if (!written)
        foundation::log::warn(kTarget, "Session persist: write {} failed: {}", path->string(),
                              written.error().code.message());
}

std::vector<Session> load() {
    auto path = sessions_path();
    if (!path) return {};
    auto text = foundation::read_regular_file(*path, foundation::kTextFileBound);
    // A file that does not exist yet is a normal first start, so it gives an empty list without a
    // warning.
    if (!text && text.error() == std::errc::no_such_file_or_directory) return {};
    if (!text) {
        foundation::log::warn(kTarget, "Session persist: read {} failed: {}", path->string(), text.error().message());
        return {};
    }
    auto records = foundation::json::read_text<std::vector<Session>>(*text);
    if (!records) {
        foundation::log::warn(kTarget, "Session persist: {} is corrupt ({}); starting with no sessions", path->string(),
                              records.error().to_string());
        return {};
    }
    return std::move(*records);
}

}  // namespace vo::session::persist
