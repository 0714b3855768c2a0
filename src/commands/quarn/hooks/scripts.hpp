#pragma once
// The scripts a package offers its user: listing the user-facing ones, and
// running one in the background with the end reported as a
// "package-script-finished-event".
//
//   auto listed = get_package_scripts(source);                 // PackageScripts or AppError
//   auto started = run_package_script(running, events, source, "bake");  // returns at once
//   cancel_package_script(running, source, "bake");            // kills every run of it
//
// Each run leads its own process group: a cancel or the time limit kills the
// script with everything it started. Every run ends with exactly one finished
// event, sent when its process has been reaped.

#include "commands/quarn/hooks/source.hpp"
#include "foundation/json/fields.hpp"
#include "foundation/process/child_process.hpp"
#include "model/app_error.hpp"
#include "quarn/package/scripts.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::foundation::events {
class AppEvents;
}

namespace vo::commands::quarn {

namespace scripts {

// A script as the UI lists it.
struct ScriptEntry {
    std::string name;  // the scripts-table key the UI passes back to run and cancel
    std::string command;
    std::string label;
    std::optional<std::string> description;

    static constexpr std::string_view kTypeName = "ScriptEntry";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("name", &ScriptEntry::name), json::key("command", &ScriptEntry::command),
                          json::key("label", &ScriptEntry::label), json::key("description", &ScriptEntry::description)};
    }
    friend bool operator==(const ScriptEntry&, const ScriptEntry&) = default;
};

struct PackageScripts {
    std::string package_name;
    std::string package_version;
    std::vector<ScriptEntry> scripts;

    static constexpr std::string_view kTypeName = "PackageScripts";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("packageName", &PackageScripts::package_name),
                          json::key("packageVersion", &PackageScripts::package_version),
                          json::key("scripts", &PackageScripts::scripts)};
    }
};

struct ScriptRunResult {
    bool success = false;

    static constexpr std::string_view kTypeName = "ScriptRunResult";
    static constexpr auto fields() { return std::tuple{foundation::json::key("success", &ScriptRunResult::success)}; }
};

// The UI's entry for a manifest script: none for a plain command text, a
// table without a label, or one without a command for `os_key`.
[[nodiscard]] std::optional<ScriptEntry> surface_script(std::string_view name,
                                                        const ::quarn::package::ScriptEntry& entry,
                                                        std::string_view os_key);

}  // namespace scripts

// Scripts started from the UI that have not been reaped yet, by run key
// ("pkg:{source key}:{script}:{start ms}" for package scripts). One for the
// application; copies share the same registry. The lock is held only to look
// up, insert or remove entries, never while a script runs.
class RunningScripts {
public:
    struct Run {
        explicit Run(foundation::process::Child started) : child(std::move(started)) {}
        foundation::process::Child child;
        std::atomic<bool> cancelled{false};
    };

    RunningScripts();

    // Inserts under "{prefix}{ms}", or the next free millisecond after it, so
    // two starts in one millisecond never hide one run from a cancel.
    std::string insert(std::string_view prefix, std::uint64_t start_ms, std::shared_ptr<Run> run);
    // Removes the entry under `key` when it is still `run`.
    void remove(const std::string& key, const std::shared_ptr<Run>& run);
    // Removes and returns every entry whose key begins with `prefix`.
    std::vector<std::pair<std::string, std::shared_ptr<Run>>> take_prefixed(std::string_view prefix);
    [[nodiscard]] std::size_t size() const;

    // A project script still running after this long is killed with its
    // process group; package scripts run until they exit or are cancelled.
    std::chrono::milliseconds time_limit() const;
    void set_time_limit(std::chrono::milliseconds limit);

private:
    struct Registry;
    std::shared_ptr<Registry> registry_;
};

// A project script runs at most this long.
inline constexpr std::chrono::hours kScriptTimeLimit{8};

// The user-facing scripts of the package: not the "vo_" hooks, only table
// entries with a label and a command for this host, in table order.
[[nodiscard]] std::expected<scripts::PackageScripts, model::AppError> get_package_scripts(
    const PackageScriptsSource& source);

// Starts the script in the package folder with QUARN_PACKAGE_ROOT set and
// returns at once; its output goes to the log. The finished event goes to
// `events` (nothing is sent without them).
[[nodiscard]] std::expected<scripts::ScriptRunResult, model::AppError> run_package_script(
    RunningScripts& running, const foundation::events::AppEvents* events, const PackageScriptsSource& source,
    const std::string& script_name);

// Kills every running process of this source and script, each with its whole
// process group, and returns once they have ended. Works from the source key
// alone: the package is not read.
void cancel_package_script(RunningScripts& running, const PackageScriptsSource& source, const std::string& script_name);

}  // namespace vo::commands::quarn
