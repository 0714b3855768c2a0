#pragma once
// Headless runs: inline Python or a script file under the project's hython,
// in the environment a GUI launch of the project gets, without a session.
//
//   auto result = run_hython(services, {.project_id = id, .code = "print(1)"});
//   // result->exit_code, result->stdout_text, result->timed_out, result->mem_killed ...
//
// Every run is bounded by a time-out and, unless switched off, by a memory
// cap a watchdog checks against the process's resident memory every two
// seconds. The child leads its own process group, so a kill also stops what
// the script started. A killed run still answers with a result; only a run
// that could not be prepared or started is an error. Blocks its thread.
//
// A run holds what its package files name, as a launch does, from the moment
// the project's files are written until its process ends (run_holds.hpp); it
// registers no session.

#include "commands/launch/environment.hpp"
#include "commands/launch/sequence.hpp"
#include "commands/launch/target.hpp"
#include "foundation/json/fields.hpp"
#include "model/app_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vo::api {
class ApiClient;
}

namespace vo::commands::launch {
struct DevBuildHooks;
}

namespace vo::session {
class LaunchHolds;
}

namespace vo::commands::launch::headless {

using model::AppError;

// What a caller asks for; every field but the project id may be missing.
struct HythonRequest {
    std::string project_id;
    std::optional<std::string> code;
    std::optional<std::string> script_path;
    std::optional<std::vector<std::string>> args;
    std::optional<bool> use_dev_overrides;
    std::optional<std::uint64_t> timeout_secs;
    std::optional<std::uint64_t> max_memory_mb;
};

// One run's settings after the limits are applied.
struct HythonRun {
    std::optional<std::string> code;
    std::optional<std::string> script_path;
    std::vector<std::string> args;
    bool dev_overrides = false;
    std::uint64_t timeout_secs = 120;            // 1..1800
    std::optional<std::uint64_t> memory_cap_mb;  // none: the watchdog is off
};

struct HythonResult {
    std::optional<std::int32_t> exit_code;  // none when killed or ended by a signal
    std::string stdout_text;
    std::string stderr_text;  // followed by the watchdog note after a memory kill
    bool timed_out = false;
    bool mem_killed = false;
    std::uint64_t peak_memory_mb = 0;
    std::uint64_t duration_ms = 0;
    std::string hython_path;

    static constexpr std::string_view kTypeName = "HythonResult";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("exit_code", &HythonResult::exit_code),
                          json::key("stdout", &HythonResult::stdout_text),
                          json::key("stderr", &HythonResult::stderr_text),
                          json::key("timed_out", &HythonResult::timed_out),
                          json::key("mem_killed", &HythonResult::mem_killed),
                          json::key("peak_memory_mb", &HythonResult::peak_memory_mb),
                          json::key("duration_ms", &HythonResult::duration_ms),
                          json::key("hython_path", &HythonResult::hython_path)};
    }
};

// What a run reaches of the running application.
struct HythonServices {
    const api::ApiClient* api = nullptr;          // resolves team projects; none: only personal ones
    const DevBuildHooks* dev_builds = nullptr;    // none: dev overrides build nothing first
    std::shared_ptr<session::LaunchHolds> holds;  // none: a run holds nothing of the store
    PackageSteps steps = package_steps();
};

// The script-source check and the limits: the time-out defaults to 120 s and
// is kept within 1..1800; the memory cap defaults to half the machine's
// memory, 0 switches the watchdog off, any other value is kept within 256 MB
// and the machine's memory (never below 256 MB).
[[nodiscard]] std::expected<HythonRun, AppError> normalize_hython_request(const HythonRequest& request,
                                                                          std::uint64_t total_memory_bytes);

// The machine's physical memory in bytes.
[[nodiscard]] std::uint64_t total_physical_memory();

// A temporary file holding inline code; deleted when the owner goes away,
// whatever became of the run.
class TempScript {
public:
    explicit TempScript(std::filesystem::path path) : path_(std::move(path)) {}
    TempScript(TempScript&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempScript& operator=(TempScript&&) = delete;
    TempScript(const TempScript&) = delete;
    ~TempScript();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `code` to a new "vo-hython-{pid}-{nanos}.py" in the temporary
// directory, created exclusively with mode 0600 (never through an existing
// file or link).
[[nodiscard]] std::expected<TempScript, AppError> write_temp_script(std::string_view code);

// One supervised hython process.
struct HythonProcess {
    std::filesystem::path hython;
    std::vector<std::string> argv;  // the script, then the caller's arguments
    EnvMap env;                     // set on top of the application's environment
    std::filesystem::path cwd;
    std::chrono::seconds timeout{120};
    std::optional<std::uint64_t> memory_cap_mb;
    std::string project_id;  // for the log lines
    // Called with the process's pid once it runs, before it is waited for;
    // must not throw.
    std::function<void(pid_t)> on_started;
};

// Starts the process and supervises it to its end; "Failed to spawn hython
// ({}): {}" or "hython wait failed: {}" when it cannot be started or waited for.
[[nodiscard]] std::expected<HythonResult, AppError> supervise_hython(const HythonProcess& process);

// Prepares the already resolved project (dev build, folder, packages,
// Houdini, environment, script) and performs the run.
[[nodiscard]] std::expected<HythonResult, AppError> run_hython_inner(const HythonServices& services,
                                                                     const LaunchTarget& target, const HythonRun& run);

// The entry of the UI's and the remote API's run_hython: the request check,
// the limits, the project (personal first, then a cached team project with its
// draft), then the run.
[[nodiscard]] std::expected<HythonResult, AppError> run_hython(const HythonServices& services,
                                                               const HythonRequest& request);

}  // namespace vo::commands::launch::headless
