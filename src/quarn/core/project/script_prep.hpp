#pragma once
// Turning one `[scripts]` entry of a package into something a caller runs:
// the host's command line with the arguments quoted, and the environment the
// child needs (the package environment, or the script's own venv). Running
// belongs to the caller's `ScriptSink`.
//
//   struct BuildLog : ScriptSink { ... };
//   auto ok = run_prepack(manifest, stage.prepack, package_root, env, sink);
//   if (!ok) log(ok.error().message());   // "Prepack script 'gen' exited with status 3 — aborting build"
//
// Everything blocks (uv, venv builds, the sink's run): call on the blocking pool.

#include "foundation/process/command_line.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/python/python_error.hpp"
#include "quarn/package/manifest.hpp"
#include "quarn/package/scripts.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core {

using Environment = vo::foundation::process::Environment;

struct PreparedScript {
    std::string name;
    std::string command;  // a POSIX shell command line
    std::filesystem::path cwd;
    Environment env;  // added on top of what the child inherits
};

// The caller's side: progress lines and the running of a prepared script.
class ScriptSink {
public:
    virtual ~ScriptSink() = default;
    virtual void info(std::string_view message) const = 0;
    virtual void warn(std::string_view message) const = 0;
    // Runs `script.command` in `script.cwd` with `script.env` added; the
    // child's exit status (0 = success), or the sink's own error text.
    virtual std::expected<std::int32_t, std::string> run(PreparedScript script) const = 0;
};

struct ScriptRunError {
    enum class Kind {
        PrepackScriptMissing,
        NoCommandForHost,
        PrepackFailed,
        ScriptVenv,
        PackageEnvironment,
        ConfigLoad,
        StorageInit,
        SinkRun,
    };
    Kind kind = Kind::SinkRun;
    std::string script;
    std::string os_key;                         // NoCommandForHost
    std::int32_t status = 0;                    // PrepackFailed
    std::optional<python::PythonError> python;  // ScriptVenv
    std::optional<ProjectError> project;        // PackageEnvironment
    std::string cause_text;                     // ConfigLoad, StorageInit: the cause's text; SinkRun: the sink's error

    // The exact user-facing text; never includes the cause.
    [[nodiscard]] std::string message() const;
    // The cause's text, for the cases that carry one.
    [[nodiscard]] std::optional<std::string> cause() const;
};

// The command, then each argument as ' {quoted}' with every "'" written as
// "'\''"; without arguments the command unchanged.
[[nodiscard]] std::string build_command_string(std::string_view command, std::span<const std::string> args);

// Puts `paths` in front of the colon-separated `name` in `env` (else the
// process's own value); an empty list changes nothing.
void prepend_env_paths(Environment& env, std::string_view name, std::span<const std::filesystem::path> paths);

// VIRTUAL_ENV, the venv's bin first on PATH, and PYTHONPATH.
void apply_package_env(const PackageRunEnv& package_env, Environment& env);

// The package folder's environment: the folder is opened as a project of
// its own (its quarn.toml and quarn.lock) with the user's configuration and
// store, and its `ProjectManager::resolve_package_env` answers.
[[nodiscard]] std::expected<PackageRunEnv, ScriptRunError> resolve_package_env(
    std::string_view script_name, const std::filesystem::path& package_root,
    std::span<const std::string> extra_requirements);

[[nodiscard]] std::expected<PreparedScript, ScriptRunError> prepare_script(
    std::string_view script_name, const std::filesystem::path& package_root, std::span<const std::string> args,
    const ScriptSink& sink, const package::ScriptEntry& entry, const Environment& extra_env);

// Runs each named script in order and stops at the first that fails; the
// scripts after it are never prepared or started.
[[nodiscard]] std::expected<void, ScriptRunError> run_prepack(const package::PackageManifest& manifest,
                                                              std::span<const std::string> prepack,
                                                              const std::filesystem::path& package_root,
                                                              const Environment& env, const ScriptSink& sink);

}  // namespace quarn::core
