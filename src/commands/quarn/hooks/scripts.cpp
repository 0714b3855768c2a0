/*
 * Lists the scripts a package offers to the user, starts them as detached children and cancels
 * them on request. run_package_script registers each child under a key built from source, script
 * name and start time, then leaves the waiting to a blocking task that unregisters the run and
 * sends its finished event. Cancelling finds runs by the same key prefix, marks them and kills
 * their process groups. The registry is shared state behind a mutex; waiting and killing happen
 * outside that lock, so a long script does not hold up the others.
 */
#include "commands/quarn/hooks/scripts.hpp"

#include "foundation/events.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/spawn.hpp"
#include "foundation/process/task_runtime.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/python/script_env.hpp"

#include <fmt/format.h>

#include <signal.h>

namespace vo::commands::quarn {

namespace {

namespace process = foundation::process;
using model::AppError;
using model::ErrorCode;

constexpr std::string_view kHookScriptsTarget = "vostrelle_desktop_lib::commands::package_scripts";

bool is_reserved_hook(std::string_view name) { return name.size() >= 3 && name.starts_with("vo_"); }

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number;
    // it becomes 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

AppError hook_package_error(std::string message) { return AppError(ErrorCode::PackageError, std::move(message)); }

}  // namespace

namespace scripts {

// A script is shown only if its entry has the table form with a label and a command for the given
// OS. Without either it is left out of the list, but run_package_script does not ask for the
// label.
std::optional<ScriptEntry> surface_script(std::string_view name, const ::quarn::package::ScriptEntry& entry,
                                          std::string_view os_key) {
    const auto* table = entry.env();
    if (!table || !table->label) return std::nullopt;
    auto command = entry.resolve_cmd(os_key);
    if (!command) return std::nullopt;
    return ScriptEntry{std::string(name), std::move(*command), *table->label, table->description};
}

}  // namespace scripts

// Held through a shared pointer, so the copy of RunningScripts that a waiting task carries works
// on the same map and keeps it alive. The mutex guards both the map and the limit.
struct RunningScripts::Registry {
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Run>> runs;
    std::chrono::milliseconds time_limit = kScriptTimeLimit;
};

RunningScripts::RunningScripts() : registry_(std::make_shared<Registry>()) {}

// Finds a free key by counting up from the start time: if "pkg:s:build:1000" is taken, the run
// gets "pkg:s:build:1001". The search and the insertion share one lock, so two starts in the same
// millisecond cannot end up with the same key.
std::string RunningScripts::insert(std::string_view prefix, std::uint64_t start_ms, std::shared_ptr<Run> run) {
    std::lock_guard lock(registry_->mutex);
    std::string key;
    for (std::uint64_t ms = start_ms;; ++ms) {
        key = fmt::format("{}{}", prefix, ms);
        if (!registry_->runs.contains(key)) break;
    }
    registry_->runs.emplace(key, std::move(run));
    return key;
}

void RunningScripts::remove(const std::string& key, const std::shared_ptr<Run>& run) {
    std::lock_guard lock(registry_->mutex);
    // The run is compared as well as the key. After a cancel has taken the entry, a new run may
    // hold the same key, and a late removal by the old waiter must not drop it.
    if (auto it = registry_->runs.find(key); it != registry_->runs.end() && it->second == run)
        registry_->runs.erase(it);
}

// Moves the matching runs out of the registry in one step, so two cancels cannot both get the same
// run.
std::vector<std::pair<std::string, std::shared_ptr<RunningScripts::Run>>> RunningScripts::take_prefixed(
    std::string_view prefix) {
    std::lock_guard lock(registry_->mutex);
    std::vector<std::pair<std::string, std::shared_ptr<Run>>> taken;
    // The map is sorted, so keys with a common prefix lie side by side and the walk can stop at
    // the first that differs.
    for (auto it = registry_->runs.lower_bound(std::string(prefix));
         it != registry_->runs.end() && it->first.starts_with(prefix);) {
        taken.emplace_back(it->first, std::move(it->second));
        it = registry_->runs.erase(it);
    }
    return taken;
}

std::size_t RunningScripts::size() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->runs.size();
}

std::chrono::milliseconds RunningScripts::time_limit() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->time_limit;
}

void RunningScripts::set_time_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(registry_->mutex);
    registry_->time_limit = limit;
}

std::expected<scripts::PackageScripts, AppError> get_package_scripts(const PackageScriptsSource& source) {
    auto package = resolve_source(source);
    if (!package) return std::unexpected(std::move(package.error()));
    const auto& manifest = package->second;
    scripts::PackageScripts out{manifest.package.name, manifest.package.version, {}};
    for (const auto& [name, entry] : manifest.resolved_scripts()) {
        if (is_reserved_hook(name)) continue;
        // Labels and commands are judged for the running host, so the list can differ between
        // systems for the same package.
        if (auto shown = scripts::surface_script(name, entry, ::quarn::package::host_os_key()))
            out.scripts.push_back(std::move(*shown));
    }
    return out;
}

namespace {

// Waits for one run on a blocking thread and sends the run's one finished
// event once it has been reaped. A package script has no time limit: it runs
// until it exits or the user cancels it.
void wait_for_run(RunningScripts running, const foundation::events::AppEvents* events,
                  std::shared_ptr<RunningScripts::Run> run, std::string key, std::string source_key,
                  std::string script_name) {
    // Stays empty when the wait fails; the event then goes out without an exit code and as not
    // successful.
    std::optional<process::ExitStatus> status;
    auto waited = run->child.wait();
    if (waited) status = *waited;
    else
        foundation::log::warn(kHookScriptsTarget, "Failed to wait for package script {}: {}", key,
                              waited.error().message());
    // Unregistered before the event is sent, so a receiver that reacts at once no longer finds
    // this run in the registry.
    running.remove(key, run);

    foundation::events::PackageScriptFinishedEvent event{std::move(source_key), std::move(script_name), std::nullopt,
                                                         false};
    // A cancelled run reports no exit code and no success, even if its child ended with 0 before
    // the kill reached it. Otherwise code 0 is a success, code 2 is reported as a failure, and a
    // death by signal has no code to report.
    if (status && !run->cancelled) {
        if (auto code = status->code()) {
            event.exit_code = *code;
            event.success = *code == 0;
        }
    }
    if (events) foundation::events::emit_event(*events, std::move(event));
}

}  // namespace

// Returns as soon as the child has started; how it ended arrives later through the finished event.
// Each check that can refuse the script comes before the spawn, so an error means no run was
// registered and no event will follow.
std::expected<scripts::ScriptRunResult, AppError> run_package_script(RunningScripts& running,
                                                                     const foundation::events::AppEvents* events,
                                                                     const PackageScriptsSource& source,
                                                                     const std::string& script_name) {
    // Hooks run through their own functions with captured output, so they are refused by name
    // before the package is even resolved.
    if (is_reserved_hook(script_name)) {
        return std::unexpected(hook_package_error(
            fmt::format("'{}' is a reserved vo_* hook and cannot be run as a user script", script_name)));
    }
    auto package = resolve_source(source);
    if (!package) return std::unexpected(std::move(package.error()));
    const auto& [root, manifest] = *package;
    const auto entry = manifest.script_for(script_name);
    if (!entry)
        return std::unexpected(hook_package_error(fmt::format("Script '{}' not found in package", script_name)));
    const auto command = entry->resolve_cmd(::quarn::package::host_os_key());
    if (!command) {
        return std::unexpected(
            hook_package_error(fmt::format("Script '{}' has no command for the current OS", script_name)));
    }

    const std::string root_text = foundation::utf8::from_lossy(root.native());
    process::Environment env{{"QUARN_PACKAGE_ROOT", root_text}};
    auto script_env = ::quarn::core::python::script_env::prepare_script_env(*entry);
    if (!script_env) {
        return std::unexpected(hook_package_error(fmt::format("Failed to prepare environment for script '{}': {}",
                                                              script_name, script_env.error().message())));
    }
    script_env->apply_to(env);

    foundation::log::info(kHookScriptsTarget, "Running package script '{}' at {}: {}", script_name, root_text,
                          *command);
    const std::string label = fmt::format("pkg-script:{}:{}", manifest.package.name, script_name);
    if (script_env->bin_dir)
        foundation::log::debug(kHookScriptsTarget, "[{}] using venv bin: {}", label, script_env->bin_dir->string());

    auto child = process::spawn_detached_shell(*command, root, env, label);
    if (!child) return std::unexpected(AppError(ErrorCode::InternalError, child.error().message()));

    // The registry and the waiting task share ownership of the run, so it outlives its removal
    // from the map by a cancel.
    auto run = std::make_shared<RunningScripts::Run>(std::move(*child));
    std::string key_source = source_key(source);
    // Registered before the waiting task is posted; otherwise a very short script could be
    // unregistered before it was entered and its key would stay behind.
    const std::string key = running.insert(fmt::format("pkg:{}:{}:", key_source, script_name), now_ms(), run);
    // `events` is captured as a plain pointer, so a non-null one must stay valid until the script
    // has ended.
    foundation::Runtime::global().post_blocking(
        [running, events, run, key, key_source = std::move(key_source), script_name]() mutable {
            wait_for_run(std::move(running), events, std::move(run), std::move(key), std::move(key_source),
                         std::move(script_name));
        });
    return scripts::ScriptRunResult{true};
}

void cancel_package_script(RunningScripts& running, const PackageScriptsSource& source,
                           const std::string& script_name) {
    // Must match the key format in run_package_script. The closing colon keeps a cancel of "build"
    // from also hitting "build2".
    const std::string prefix = fmt::format("pkg:{}:{}:", source_key(source), script_name);
    for (auto& [key, run] : running.take_prefixed(prefix)) {
        // Set before the kill, so that the waiter, woken by the child's death, already sees the
        // run as cancelled.
        run->cancelled = true;
        if (auto e = run->child.kill_group(SIGKILL)) {
            foundation::log::warn(kHookScriptsTarget, "Failed to kill package script process {}: {}", key, e.message());
            continue;
        }
        // Blocks until the killed child has ended, so the caller returns after it is gone. The
        // finished event still comes from wait_for_run and not from here.
        if (auto waited = run->child.wait(); !waited)
            foundation::log::warn(kHookScriptsTarget, "Failed to kill package script process {}: {}", key,
                                  waited.error().message());
    }
}

}  // namespace vo::commands::quarn
