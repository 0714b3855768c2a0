/*
 * Runs a Python script in a project's hython and returns its output, exit code, duration and
 * sampled memory peak. run_hython checks the request and resolves the project; run_hython_inner
 * prepares packages, environment and script; supervise_hython starts the process and enforces the
 * time and memory limits. The order of preparation matters: the hold on the project's packages is
 * taken before they are synced, the packages in use are read before the process starts, and the
 * hold ends only after the process has been waited for. Checks for a quitting application sit
 * between the longer steps.
 */
#include "commands/launch/headless/hython.hpp"

#include "commands/houdini/discovery.hpp"
#include "commands/launch/gate.hpp"
#include "commands/launch/headless/run_holds.hpp"
#include "commands/launch/project_dir.hpp"
#include "commands/launch/quitting.hpp"
#include "commands/teams/sync.hpp"
#include "db/db.hpp"
#include "db/project_target.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/utf8.hpp"
#include "model/houdini_env.hpp"
#include "session/launch_holds.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

namespace vo::commands::launch::headless {

namespace log = foundation::log;
namespace process = foundation::process;
namespace fs = std::filesystem;
using model::ErrorCode;

namespace {

constexpr std::string_view kHythonTarget = "vostrelle_desktop_lib::commands::project::launch::hython";
// Applies when the request names no limit. A value above the maximum below is lowered to it, not
// refused.
constexpr std::uint64_t kDefaultTimeoutSecs = 120;
constexpr std::uint64_t kMaxTimeoutSecs = 1800;
// Serves twice: as the least cap a request can set, and as the least amount of memory the machine
// is taken to have.
constexpr std::uint64_t kMinMemoryCapMb = 256;
// The reported peak is the highest of these samples, so a rise and fall between two of them does
// not show.
constexpr auto kSampleEvery = std::chrono::seconds(2);

AppError validation_error(std::string message) { return AppError(ErrorCode::ValidationError, std::move(message)); }

// hython could not be started, or was refused before it started.
AppError spawn_error(const fs::path& hython, std::string_view why) {
    return AppError(ErrorCode::HoudiniError,
                    fmt::format("Failed to spawn hython ({}): {}", foundation::utf8::display_path(hython), why));
}

// The resident memory of one process in bytes; none when it cannot be read
// (the process is gone, say).
std::optional<std::uint64_t> resident_bytes(pid_t pid) {
    // On Linux the first two fields of statm are the total and the resident size, both in pages.
    // 25600 resident pages of 4096 bytes make 104857600 bytes, or 100 MB.
    std::ifstream statm(fmt::format("/proc/{}/statm", pid));
    std::uint64_t size_pages = 0;
    std::uint64_t resident_pages = 0;
    if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    return resident_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

// Samples one process's resident memory every two seconds, the first sample
// at once, and asks for the kill when a sample exceeds the cap. Stops when
// destroyed.
class MemoryWatchdog {
public:
    // The thread gets its own copies of the pid, cap and project id, so it does not depend on the
    // caller's variables. It does use `this`, which is why the class cannot be copied.
    MemoryWatchdog(pid_t pid, std::uint64_t cap_mb, std::string project_id)
        : thread_([this, pid, cap_mb, project_id = std::move(project_id)](std::stop_token stop) {
              watch(stop, pid, cap_mb, project_id);
          }) {}
    // The stop request ends the wait in watch() at once instead of after the rest of the interval.
    // The jthread, as the last member, is destroyed and joined first, while the members it uses
    // still exist.
    ~MemoryWatchdog() {
        thread_.request_stop();
        wake_.notify_all();
    }
    MemoryWatchdog(const MemoryWatchdog&) = delete;
    MemoryWatchdog& operator=(const MemoryWatchdog&) = delete;

    // The watchdog sends no signal itself. supervise_hython gives this token to run_child, which
    // does the killing.
    [[nodiscard]] std::stop_token kill_token() const { return kill_.get_token(); }
    [[nodiscard]] std::uint64_t peak_mb() const { return peak_mb_.load(); }

private:
    // Loops until told to stop or until one sample is over the cap. A sample that cannot be read
    // is skipped and the loop goes on, because ending the watch is left to the destructor.
    void watch(const std::stop_token& stop, pid_t pid, std::uint64_t cap_mb, const std::string& project_id) {
        while (!stop.stop_requested()) {
            if (auto rss = resident_bytes(pid)) {
                // The shift divides by 1048576 and rounds down, so with a cap of 512 a process at
                // 512.9 MB counts as 512 and is left running.
                const std::uint64_t mb = *rss >> 20;
                // Separate load and store are enough because this thread is the only writer; the
                // atomic serves the reader in supervise_hython.
                peak_mb_.store(std::max(peak_mb_.load(), mb));
                if (mb > cap_mb) {
                    log::warn(kHythonTarget, "run_hython: killing hython for project {} — RSS {} MB exceeds cap {} MB",
                              project_id, mb, cap_mb);
                    kill_.request_stop();
                    return;
                }
            }
            std::unique_lock lock(mutex_);
            // The predicate is always false, so a spurious wake-up goes back to waiting: only the
            // elapsed interval or a stop request gets past this line.
            wake_.wait_for(lock, stop, kSampleEvery, [] { return false; });
        }
    }

    std::stop_source kill_;
    std::atomic<std::uint64_t> peak_mb_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: it starts once the members it uses exist
};

std::string watchdog_note(std::uint64_t cap_mb, std::uint64_t peak_mb) {
    return fmt::format(
        "\n[vostrelle] run killed by memory watchdog: RSS exceeded {} MB (peak sampled {} MB). Raise max_memory_mb, "
        "pass 0 to disable, or split the work across smaller runs.\n",
        cap_mb, peak_mb);
}

// Looks the project up in the local database first and needs the client only for a team project,
// so personal and organization projects resolve with a null client.
std::expected<LaunchTarget, AppError> resolve_target(const api::ApiClient* client, std::string_view project_id) {
    db::ProjectTarget found;
    {
        // The inner block closes the connection before the client is used for a team project.
        auto conn = db::open_connection();
        if (!conn) return std::unexpected(conn.error());
        auto target = db::project_target::resolve_project_target(*conn, project_id);
        if (!target) return std::unexpected(target.error());
        found = std::move(*target);
    }
    if (auto* personal = std::get_if<db::Project>(&found)) {
        // Worked out before the project is moved into the result, since organization_slug cannot
        // be relied on after the move.
        const auto scope = personal->organization_slug ? ProjectScope::Organization : ProjectScope::Personal;
        return LaunchTarget{std::move(*personal), scope};
    }
    if (client == nullptr) {
        return std::unexpected(AppError(ErrorCode::InternalError, "Team projects cannot be resolved here"));
    }
    const auto& cached = std::get<db::SharedProjectCache>(found);
    auto project = teams::resolve_shared_project_with_draft(*client, project_id, cached.organization_slug);
    if (!project) return std::unexpected(project.error());
    return LaunchTarget{std::move(*project), ProjectScope::Team};
}

// Starts from the project's variables without the package-owned ones, then adds defaults that fill
// only the gaps. Moving a later step ahead of an earlier one would let a default take the place of
// a project's own value.
EnvMap build_hython_environment(const HythonServices& services, const LaunchTarget& target, quarn::PackageRun& packages,
                                const fs::path& project_dir, bool dev) {
    const auto& project = target.project;
    const auto packages_dir = project_dir / ".quarn" / "packages";
    std::error_code ec;
    // The error_code form does not throw; a folder that cannot be examined counts as missing, and
    // then no variables are held back for the packages.
    const bool packages_exist = fs::exists(packages_dir, ec);
    auto vars = filter_package_owned_env_vars(project.effective_env_vars(), project.id, project, packages_exist,
                                              declared_env_keys_of(services.steps, packages));
    EnvMap env = model::env::create_houdini_env_vars(packages_exist ? std::optional(packages_dir) : std::nullopt,
                                                     project.name, std::move(vars), project.env_var_methods);
    try_apply_remote_session_compat(env);
    apply_vo_context_vars(env, project, project_dir, target.scope, dev);
    env.try_emplace("VO_HYTHON", "1");
    // The hooks come last so that they receive the otherwise finished environment.
    if (services.steps.apply_prepare_hooks) services.steps.apply_prepare_hooks(project_dir, env);
    return env;
}

std::uint64_t nanos_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would become a huge number when
    // converted; zero is used instead.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

// Turns the optional request fields into definite values. Exactly one of `code` and `script_path`
// must be present, which run_hython_inner relies on when it dereferences script_path if there is
// no code.
std::expected<HythonRun, AppError> normalize_hython_request(const HythonRequest& request,
                                                            std::uint64_t total_memory_bytes) {
    if (request.code && request.script_path) {
        return std::unexpected(validation_error("run_hython: provide either `code` or `script_path`, not both"));
    }
    if (!request.code && !request.script_path) {
        return std::unexpected(validation_error("run_hython: one of `code` or `script_path` is required"));
    }
    HythonRun run;
    run.code = request.code;
    run.script_path = request.script_path;
    run.args = request.args.value_or(std::vector<std::string>{});
    run.dev_overrides = request.use_dev_overrides.value_or(false);
    // No value gives 120, 0 becomes 1, and 5000 becomes 1800.
    run.timeout_secs =
        std::clamp<std::uint64_t>(request.timeout_secs.value_or(kDefaultTimeoutSecs), 1, kMaxTimeoutSecs);

    // std::clamp needs its lower bound not to exceed its upper one. Raising the base to at least
    // 256 keeps that true on a small machine or when the total is reported as 0.
    const std::uint64_t base = std::max<std::uint64_t>(total_memory_bytes >> 20, kMinMemoryCapMb);
    // With 16 GB the base is 16384, so a request without a cap gets 8192, one for 100 gets 256 and
    // one for 50000 gets 16384. An explicit 0 sets no cap at all, and supervise_hython then starts
    // no watchdog.
    if (!request.max_memory_mb) run.memory_cap_mb = base / 2;
    else if (*request.max_memory_mb != 0) run.memory_cap_mb = std::clamp(*request.max_memory_mb, kMinMemoryCapMb, base);
    return run;
}

// Returns 0 when the system does not give a usable answer. The factors are widened before
// multiplying so that the product does not overflow where long has 32 bits.
std::uint64_t total_physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// An empty path means there is no file to remove. Errors are ignored because a destructor has no
// one to report them to.
TempScript::~TempScript() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// Creates a private script file and returns an owner that deletes it. The name is made of the
// process id and a time in nanoseconds, and the function returns only once all the code is
// written.
std::expected<TempScript, AppError> write_temp_script(std::string_view code) {
    auto fail = [](int err) {
        return std::unexpected(AppError(ErrorCode::FilesystemError,
                                        fmt::format("Failed to write temp hython script: {}", std::strerror(err))));
    };
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return fail(ec.value());
    // The script is code the run executes: it is created new (never through a
    // file or link someone else placed in the shared folder) and readable by
    // this user alone. A taken name moves on to the next one.
    for (std::uint64_t nanos = nanos_since_epoch();; ++nanos) {
        const fs::path path = dir / fmt::format("vo-hython-{}-{}.py", ::getpid(), nanos);
        // O_CLOEXEC keeps this descriptor from leaking into programs that other threads may start
        // in the meantime.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another try with nanos + 1. Any other error, such as a
            // full or read-only disk, would come back for each new name.
            if (errno == EEXIST) continue;
            return fail(errno);
        }
        // The owner is created before the first write, so a failed write deletes the partial file
        // on return.
        TempScript script(path);
        const foundation::UniqueFd file(fd);
        for (std::size_t written = 0; written < code.size();) {
            // write may accept fewer bytes than offered: if 4096 of 10000 go through, the next
            // round starts at offset 4096. An interrupted call has written nothing and is
            // repeated.
            const ssize_t n = ::write(file.get(), code.data() + written, code.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            written += static_cast<std::size_t>(n);
        }
        return script;
    }
}

// Starts hython, waits for it under the limits and turns the outcome into a result. A non-zero
// exit, a timeout and a memory kill are all results; an error means that the process could not be
// started or waited for.
std::expected<HythonResult, AppError> supervise_hython(const HythonProcess& hython) {
    process::Command command;
    command.program = hython.hython.string();
    command.args = hython.argv;
    command.env = hython.env;
    command.cwd = hython.cwd;
    // A script that asks for input reads end-of-file at once instead of blocking until the time
    // limit.
    command.in = process::Stdio::null();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    // A kill must also reach the processes the script started: one that
    // keeps the pipes open would otherwise hold the answer back.
    command.own_process_group = true;

    // Taken before the spawn, so duration_ms includes the time needed to start the process.
    const auto start = std::chrono::steady_clock::now();
    auto child = process::spawn(command);
    if (!child) return std::unexpected(spawn_error(hython.hython, child.error().message()));
    // Called before the wait begins, so the caller can record the pid while the process is
    // running.
    if (hython.on_started) hython.on_started(child->pid());

    std::expected<process::RunResult, std::error_code> ran;
    std::uint64_t peak = 0;
    try {
        std::optional<MemoryWatchdog> watchdog;
        // Starting the watchdog's thread can throw. At that point the child has not been handed to
        // run_child, so the handler below still has to end it.
        if (hython.memory_cap_mb) watchdog.emplace(child->pid(), *hython.memory_cap_mb, hython.project_id);
        process::RunOptions options;
        options.time_limit = hython.timeout;
        // The watchdog's token is the only stop source given to run_child, which is what lets
        // `cancelled` be read as a memory kill further down.
        if (watchdog) options.stop = watchdog->kill_token();
        ran = process::run_child(std::move(*child), options);
        // Copied out here because the watchdog ends with this block.
        peak = watchdog ? watchdog->peak_mb() : 0;
    } catch (const std::exception& e) {
        // Nothing supervises it any more: a child still ours is stopped with
        // what it started and waited for, so the run ends here.
        (void)child->kill_group(SIGKILL);
        (void)child->wait();
        return std::unexpected(AppError(ErrorCode::HoudiniError, fmt::format("hython wait failed: {}", e.what())));
    }
    if (!ran) {
        return std::unexpected(
            AppError(ErrorCode::HoudiniError, fmt::format("hython wait failed: {}", ran.error().message())));
    }

    HythonResult result;
    result.timed_out = ran->timed_out;
    // A run that hit both limits is reported as timed out only, so the two flags are never both
    // true.
    result.mem_killed = ran->cancelled && !ran->timed_out;
    if (result.timed_out) {
        log::warn(kHythonTarget, "run_hython: killing hython for project {} after {}s timeout", hython.project_id,
                  hython.timeout.count());
    }
    // A killed run gets no exit code, since its status would tell of the kill and not of the
    // script.
    if (!result.timed_out && !result.mem_killed) result.exit_code = ran->status.code();
    // A script can print any bytes; the conversion makes sure that the result holds valid UTF-8.
    result.stdout_text = foundation::utf8::from_lossy(ran->out);
    result.stderr_text = foundation::utf8::from_lossy(ran->err);
    result.peak_memory_mb = peak;
    // The note follows the script's own error output, so a caller who reads only stderr still
    // learns why the run ended.
    if (result.mem_killed) result.stderr_text += watchdog_note(hython.memory_cap_mb.value_or(0), peak);
    result.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    result.hython_path = foundation::utf8::display_path(hython.hython);
    return result;
}

// Carries out the run step by step and returns the first error. The hold and the temporary script
// are local objects, so an early return cleans them up as well.
std::expected<HythonResult, AppError> run_hython_inner(const HythonServices& services, const LaunchTarget& target,
                                                       const HythonRun& run) {
    const auto& project = target.project;
    const auto package_count = project.effective_package_ids().size();
    log::info(kHythonTarget, "run_hython: project '{}' (id={}, houdini={}, packages={}, dev_overrides={})",
              project.name, project.id, project.houdini_version, package_count, run.dev_overrides);

    if (run.dev_overrides) {
        // Only a failure matters here; whether a build ran at all makes no difference to the run.
        if (auto built = run_dev_build_first(services.dev_builds, project.id); !built) {
            return std::unexpected(built.error());
        }
    }
    // One answer of the registries per package for the whole run.
    quarn::PackageRun packages(project);
    // Checked before the project folder is set up, so a missing variable is reported before any of
    // that work is done. The step is optional and is skipped when not supplied.
    if (services.steps.check_required_vars) {
        if (auto ok = services.steps.check_required_vars(packages); !ok) return std::unexpected(ok.error());
    }
    auto project_dir = setup_project_dir(project, run.dev_overrides ? DevOverrides::Apply : DevOverrides::Ignore,
                                         configured_registries(), packages.pinner());
    if (!project_dir) return std::unexpected(project_dir.error());
    // From here the project's package files name what hython is about to
    // load: no removal takes it until the run's own record holds it, or the
    // run ends without one.
    RunHold hold(services.holds, project.id, *project_dir / ".quarn" / "packages");
    // A project without packages has nothing to sync.
    if (package_count > 0 && services.steps.sync) {
        if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
        if (auto synced = services.steps.sync(*project_dir, packages); !synced) return std::unexpected(synced.error());
    }

    // Asked again because the sync may have taken a while and the application may have begun to
    // quit meanwhile.
    if (auto go = unless_quitting(); !go) return std::unexpected(go.error());
    auto installs = houdini::discover_houdini_installations();
    if (!installs) return std::unexpected(installs.error());
    // Uses the same choice as a normal launch, so an explicit Houdini path also decides which
    // hython runs.
    auto install = resolve_install_path(*installs, project);
    if (!install) return std::unexpected(install.error());
    auto hython = houdini::discovery::hython_for_install(*install);
    if (!hython) return std::unexpected(hython.error());

    auto env = build_hython_environment(services, target, packages, *project_dir, run.dev_overrides);
    // The last check before a file is written and a process started.
    if (auto go = unless_quitting(); !go) return std::unexpected(go.error());

    // Lives until the function returns, because hython reads the file while supervise_hython is
    // waiting. For a script_path run it stays empty, so the user's own file is never deleted.
    std::optional<TempScript> temp;
    std::string script;
    if (run.code) {
        auto written = write_temp_script(*run.code);
        if (!written) return std::unexpected(written.error());
        temp.emplace(std::move(*written));
        script = temp->path().string();
    } else {
        std::error_code ec;
        // A folder, a missing path and one that cannot be examined all end in the same "script not
        // found" error.
        if (!fs::is_regular_file(*run.script_path, ec)) {
            return std::unexpected(validation_error(fmt::format("run_hython: script not found: {}", *run.script_path)));
        }
        script = *run.script_path;
    }

    HythonProcess process_spec;
    process_spec.hython = std::move(*hython);
    // The script must come before its arguments, as Python takes the first plain argument as the
    // script and passes on the rest: "a.py" with "--frames" and "10" becomes a.py --frames 10.
    process_spec.argv.push_back(std::move(script));
    process_spec.argv.insert(process_spec.argv.end(), run.args.begin(), run.args.end());
    process_spec.env = std::move(env);
    process_spec.cwd = *project_dir;
    process_spec.timeout = std::chrono::seconds(run.timeout_secs);
    process_spec.memory_cap_mb = run.memory_cap_mb;
    process_spec.project_id = project.id;
    // The versions this run loads stay in use until its process ends,
    // whatever the project's files say meanwhile: read before it starts.
    const auto package_dirs = process_spec.env.find("HOUDINI_PACKAGE_DIR");
    // The package folders are taken from the finished environment, after the prepare hooks, so
    // they are the ones hython will be given. A failure is reported as a spawn error and the
    // process is not started.
    if (auto read =
            hold.read(services.steps, "hython", package_dirs == process_spec.env.end() ? "" : package_dirs->second);
        !read) {
        return std::unexpected(spawn_error(process_spec.hython, read.error()));
    }
    // Captures the hold by reference, which works because supervise_hython makes the call before
    // it returns and the hold outlives it.
    process_spec.on_started = [&hold](pid_t pid) { hold.started(pid); };
    // A timed-out or memory-killed run still comes back as a value, so it ends the hold below just
    // like a normal exit.
    auto result = supervise_hython(process_spec);
    // A run that could not be waited for keeps its record until its process
    // is known to have ended.
    if (result) hold.ended();
    return result;
}

std::expected<HythonResult, AppError> run_hython(const HythonServices& services, const HythonRequest& request) {
    // Checked first, so a malformed request is refused before the database or the client is used.
    auto run = normalize_hython_request(request, total_physical_memory());
    if (!run) return std::unexpected(run.error());
    auto target = resolve_target(services.api, request.project_id);
    if (!target) return std::unexpected(target.error());
    return run_hython_inner(services, *target, *run);
}

}  // namespace vo::commands::launch::headless
