/*
 * Prepares package scripts for running: picks the host's command, quotes the arguments into one
 * shell line and builds the environment variables. A script whose table asks for the package
 * environment gets it from a ProjectManager made for the package root; any other script goes
 * through script_env. prepare_script starts nothing itself but returns a PreparedScript, which
 * run_prepack hands to the caller's sink, one script after another. Failures travel as a
 * ScriptRunError, whose kind decides which of its other fields are filled and how its texts are
 * built.
 */
#include "quarn/core/project/script_prep.hpp"

#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/python/script_env.hpp"
#include "quarn/core/store/store.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quarn::core {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using package::path_util::display;

namespace {

constexpr std::string_view kScriptPrepTarget = "quarn_core::script_run";

ScriptRunError package_env_error(std::string_view script, ProjectError error) {
    ScriptRunError e{ScriptRunError::Kind::PackageEnvironment};
    e.script = std::string(script);
    e.project = std::move(error);
    return e;
}

}  // namespace

// Gives the headline only; the underlying error comes from cause(). SinkRun is the exception: the
// sink's own text is the whole message, so cause() returns none for it.
std::string ScriptRunError::message() const {
    switch (kind) {
        case Kind::PrepackScriptMissing:
            return fmt::format("[stage].prepack references '{}' but no such [scripts] entry exists", script);
        case Kind::NoCommandForHost:
            return fmt::format(
                "Script '{}' has no command for host OS {} — its conditional cmd only matches other platforms", script,
                os_key);
        case Kind::PrepackFailed:
            return fmt::format("Prepack script '{}' exited with status {} — aborting build", script, status);
        case Kind::ScriptVenv: return fmt::format("Preparing environment for script '{}'", script);
        case Kind::PackageEnvironment: return fmt::format("Preparing package environment for script '{}'", script);
        case Kind::ConfigLoad: return "Failed to load QUARN configuration";
        case Kind::StorageInit: return "Failed to initialize package storage";
        case Kind::SinkRun: return cause_text;
    }
    // Reached only by a kind that none of the cases names.
    return {};
}

std::optional<std::string> ScriptRunError::cause() const {
    switch (kind) {
        case Kind::ScriptVenv: return python ? std::optional(python->chain()) : std::nullopt;
        case Kind::PackageEnvironment:
            if (!project) return std::nullopt;
            // Joins the project error with its inner cause, as "message: cause", so one string
            // carries both levels.
            if (auto inner = project->cause()) return project->message() + ": " + *inner;
            return project->message();
        case Kind::ConfigLoad:
        case Kind::StorageInit: return cause_text;
        default: return std::nullopt;
    }
}

// The command is copied unquoted, so shell syntax in it keeps working, while each argument is
// wrapped in single quotes and reaches the shell as one literal word. With command `echo` and
// arguments `a b` and `it's`, the line is `echo 'a b' 'it'\''s'`. An empty argument becomes '' and
// so still counts as an argument.
std::string build_command_string(std::string_view command, std::span<const std::string> args) {
    std::string line(command);
    for (const auto& arg : args) {
        line += " '";
        for (const char c : arg) {
            // A single quote cannot be escaped inside single quotes: close the string, add an
            // escaped quote, then open it again.
            if (c == '\'') {
                line += "'\\''";
            } else {
                line.push_back(c);
            }
        }
        line += '\'';
    }
    return line;
}

// Puts `paths` in front of the variable's current value, keeping their order. With PATH at
// `/usr/bin` and one path `/v/bin`, the result is `/v/bin:/usr/bin`. An empty list leaves `env`
// untouched.
void prepend_env_paths(Environment& env, std::string_view name, std::span<const fs::path> paths) {
    if (paths.empty()) return;
    std::string joined;
    for (const auto& p : paths) {
        if (!joined.empty()) joined += ':';
        joined += display(p);
    }
    // An entry in `env` wins over the process's own variable, even when it is empty, because the
    // map is what the script will be given. The process value is taken only if it is valid UTF-8.
    std::optional<std::string> existing;
    if (auto it = env.find(std::string(name)); it != env.end()) {
        existing = it->second;
    } else if (const char* own = std::getenv(std::string(name).c_str());
               own != nullptr && vo::foundation::utf8::is_valid(own)) {
        existing = own;
    }
    // An empty value is not appended: it would leave a trailing colon, which shells read in PATH
    // as the current folder.
    if (existing && !existing->empty()) joined += ':' + *existing;
    env[std::string(name)] = std::move(joined);
}

void apply_package_env(const PackageRunEnv& package_env, Environment& env) {
    if (package_env.venv) env["VIRTUAL_ENV"] = display(*package_env.venv);
    // Passes the single optional path as a span of one. Without a venv, PATH and VIRTUAL_ENV stay
    // as they were, but PYTHONPATH is still extended below.
    if (package_env.venv_bin) prepend_env_paths(env, "PATH", std::span(&*package_env.venv_bin, 1));
    prepend_env_paths(env, "PYTHONPATH", package_env.python_paths);
}

std::expected<PackageRunEnv, ScriptRunError> resolve_package_env(std::string_view script_name,
                                                                 const fs::path& package_root,
                                                                 std::span<const std::string> extra_requirements) {
    auto config = config::Config::load();
    if (!config) {
        ScriptRunError e{ScriptRunError::Kind::ConfigLoad};
        e.cause_text = config.error().message();
        return std::unexpected(std::move(e));
    }
    // Must come before the config is moved into the manager below, since it reads
    // `config->storage`.
    auto store = StorageManager::create(config->storage);
    if (!store) {
        ScriptRunError e{ScriptRunError::Kind::StorageInit};
        e.cause_text = store.error().message();
        return std::unexpected(std::move(e));
    }
    // Made without a user token; resolve_package_env reads the installed closure and downloads no
    // packages from registries.
    auto manager = ProjectManager::create(package_root, std::make_shared<const StorageManager>(std::move(*store)),
                                          std::make_shared<const config::Config>(std::move(*config)));
    if (!manager) return std::unexpected(package_env_error(script_name, std::move(manager.error())));
    auto env = manager->resolve_package_env(extra_requirements);
    if (!env) return std::unexpected(package_env_error(script_name, std::move(env.error())));
    return std::move(*env);
}

std::expected<PreparedScript, ScriptRunError> prepare_script(std::string_view script_name, const fs::path& package_root,
                                                             std::span<const std::string> args, const ScriptSink& sink,
                                                             const package::ScriptEntry& entry,
                                                             const Environment& extra_env) {
    const std::string_view os_key = package::host_os_key();
    // Resolved before any environment work, so a script with no command for this host fails
    // without a venv being prepared.
    auto command = entry.resolve_cmd(os_key);
    if (!command) {
        ScriptRunError e{ScriptRunError::Kind::NoCommandForHost};
        e.script = std::string(script_name);
        e.os_key = os_key.empty() ? "<unknown>" : std::string(os_key);
        return std::unexpected(std::move(e));
    }
    std::string line = build_command_string(*command, args);
    log::debug(kScriptPrepTarget, "quarn script {}: {}", script_name, line);

    Environment env{{"QUARN_PACKAGE_ROOT", display(package_root)}};
    // Applied after the default, so the caller may override QUARN_PACKAGE_ROOT, and before the
    // environment step, so venv folders go in front of a PATH given here.
    for (const auto& [key, value] : extra_env) env[key] = value;

    const package::ScriptEnv* table = entry.env();
    if (table != nullptr && table->package_env) {
        sink.info("Preparing package environment");
        // The table's requirements are resolved together with those of the packages, into the same
        // venv.
        auto package_env = resolve_package_env(script_name, package_root, table->requirements);
        if (!package_env) return std::unexpected(std::move(package_env.error()));
        apply_package_env(*package_env, env);
        if (package_env->venv_bin) {
            log::debug(kScriptPrepTarget, "quarn script {}: using package venv bin {}", script_name,
                       display(*package_env->venv_bin));
        }
    } else {
        if (table != nullptr && !table->requirements.empty()) {
            sink.info(fmt::format("Preparing script venv ({} requirement(s))", table->requirements.size()));
        }
        // Without a table the request keeps its defaults; `table_form` tells script_env that the
        // entry had one, even if its requirements are empty.
        python::script_env::ScriptRequest request;
        if (table != nullptr) {
            request.table_form = true;
            request.python = table->python;
            request.requirements = table->requirements;
        }
        auto handle = python::script_env::prepare_script_env(request);
        if (!handle) {
            ScriptRunError e{ScriptRunError::Kind::ScriptVenv};
            e.script = std::string(script_name);
            e.python = std::move(handle.error());
            return std::unexpected(std::move(e));
        }
        if (handle->bin_dir)
            log::debug(kScriptPrepTarget, "quarn script {}: using venv bin {}", script_name, display(*handle->bin_dir));
        handle->apply_to(env);
    }
    return PreparedScript{std::string(script_name), std::move(line), package_root, std::move(env)};
}

std::expected<void, ScriptRunError> run_prepack(const package::PackageManifest& manifest,
                                                std::span<const std::string> prepack, const fs::path& package_root,
                                                const Environment& env, const ScriptSink& sink) {
    // Runs the scripts in list order and stops at the first failure, so later ones never start.
    // Names are looked up one by one: a missing entry is noticed only after the scripts before it
    // have run. An empty list succeeds.
    for (const auto& name : prepack) {
        auto entry = manifest.script_for(name);
        if (!entry) {
            ScriptRunError e{ScriptRunError::Kind::PrepackScriptMissing};
            e.script = name;
            return std::unexpected(std::move(e));
        }
        sink.info(fmt::format("prepack: {}", name));
        // Prepack scripts get no extra arguments, and each starts from the caller's `env`;
        // variables prepared for one script do not carry over to the next.
        auto prepared = prepare_script(name, package_root, {}, sink, *entry, env);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        auto status = sink.run(std::move(*prepared));
        // No value means the sink could not run the script; a script that ran and failed arrives
        // as a non-zero status below.
        if (!status) {
            ScriptRunError e{ScriptRunError::Kind::SinkRun};
            e.script = name;
            e.cause_text = std::move(status.error());
            return std::unexpected(std::move(e));
        }
        if (*status != 0) {
            ScriptRunError e{ScriptRunError::Kind::PrepackFailed};
            e.script = name;
            e.status = *status;
            return std::unexpected(std::move(e));
        }
    }
    return {};
}

}  // namespace quarn::core
