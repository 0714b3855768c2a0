/*
 * Turns a manifest script entry into a command line and an environment that a sink can run, and
 * runs the prepack list that way. prepare_script picks the command for the host, quotes the
 * arguments, then fills the environment by one of two routes: a package environment built from the
 * project's manifest, lock file and store, or an environment prepared for the script alone.
 * run_prepack repeats this name by name and stops at the first failure. Failures travel as
 * ScriptRunError, whose message names the step and whose cause, where there is one, adds the
 * underlying detail.
 */
#include "quarn/core/script_prep.hpp"

#include "foundation/log.hpp"
#include "foundation/utf8.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/lock_file.hpp"
#include "quarn/core/python/collection.hpp"
#include "quarn/core/python/resolver.hpp"
#include "quarn/core/python/script_env.hpp"
#include "quarn/core/python/uv.hpp"
#include "quarn/core/python/venv.hpp"
#include "quarn/core/store.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quarn::core {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using package::path_util::display;

namespace {

constexpr std::string_view kLog = "quarn_core::script_run";

// Used for states that the user can usually repair, such as a missing manifest or a locked package
// that is not installed. Storage and manifest parse failures get their own kinds.
PackageEnvError not_ready(std::string text) {
    return PackageEnvError{PackageEnvError::Kind::PackageEnvNotReady, std::move(text), std::nullopt};
}

// Keeps the inner error whole instead of flattening it to text, so that ScriptRunError::cause can
// still unfold the Python error chain.
ScriptRunError package_env_error(std::string_view script, PackageEnvError error) {
    ScriptRunError e{ScriptRunError::Kind::PackageEnvironment};
    e.script = std::string(script);
    e.package_env = std::move(error);
    return e;
}

// The installed packages of the lock file's dependencies: the lock file is
// the whole closure, and each entry must already be in the store.
std::expected<std::vector<InstalledPackage>, PackageEnvError> installed_dependency_closure(
    const package::PackageManifest& manifest, const fs::path& lock_path, const StorageManager& store) {
    // A project without dependencies returns before the lock file is read, so it can run scripts
    // without ever having been locked.
    if (manifest.dependencies.empty()) return std::vector<InstalledPackage>{};
    auto lock = LockFile::load(lock_path);
    if (!lock) {
        return std::unexpected(not_ready(fmt::format(
            "Could not read {} ({}). Run 'quarn install' to resolve and lock this project's dependencies before "
            "running a package-env script.",
            display(lock_path), lock.error().message())));
    }
    auto installed = store.list_installed();
    if (!installed) {
        return std::unexpected(
            PackageEnvError{PackageEnvError::Kind::Storage, installed.error().message(), std::nullopt});
    }
    std::vector<InstalledPackage> closure;
    for (const auto& [name, locked] : lock->dependencies) {
        const InstalledPackage* found = nullptr;
        for (const auto& candidate : *installed) {
            // A lock entry may name a package by its path or by its slug, so both are tried. The
            // version must match exactly: with 1.2.0 locked, an installed 1.2.1 does not count.
            const bool name_matches = candidate.manifest.package.path.str() == name || candidate.slug() == name;
            if (name_matches && candidate.version == locked.version) {
                found = &candidate;
                break;
            }
        }
        // One missing package fails the whole closure; a script never starts with a partial
        // environment.
        if (found == nullptr) {
            return std::unexpected(not_ready(fmt::format(
                "Dependency {}@{} is locked but not installed. Run 'quarn install' to populate the package "
                "environment.",
                name, locked.version)));
        }
        // Copies the package, because found points into the installed list, which is destroyed
        // when this function returns.
        closure.push_back(*found);
    }
    return closure;
}

// Works from the project outwards: manifest, locked packages, their python folders, then the
// combined Python requirements. A virtual environment is created only when that last step yields
// packages, so a project without Python requirements gets search paths alone.
std::expected<PackageRunEnv, PackageEnvError> package_env_for(const fs::path& root, const StorageManager& store,
                                                              std::span<const std::string> extra_requirements) {
    const auto paths = config::Config::project_paths(root);
    auto manifest = package::PackageManifest::from_path(paths.manifest_file);
    if (!manifest) {
        if (manifest.error().kind == package::ManifestLoadError::Kind::NotFound) {
            return std::unexpected(not_ready(
                fmt::format("No quarn.toml found at {} — a package environment needs a project manifest.",
                            display(paths.manifest_file))));
        }
        return std::unexpected(
            PackageEnvError{PackageEnvError::Kind::Manifest, manifest.error().message(), std::nullopt});
    }
    const fs::path folder = paths.manifest_file.parent_path();
    auto closure = installed_dependency_closure(*manifest, paths.lock_file, store);
    if (!closure) return std::unexpected(std::move(closure.error()));

    PackageRunEnv out;
    auto add_python_folder = [&](const fs::path& dir) {
        std::error_code ec;
        // The error_code overload makes an unreadable folder count as absent instead of throwing.
        // Packages without a python folder add nothing.
        if (fs::is_directory(dir / "python", ec)) out.python_paths.push_back(dir / "python");
    };
    // The project's own folder goes in first, and the order of python_paths becomes the order of
    // PYTHONPATH, so its modules take precedence over those of its dependencies.
    add_python_folder(folder);
    for (const auto& p : *closure) add_python_folder(p.path);

    // The project's manifest is collected together with those of its packages, so that a single
    // resolution has to satisfy them all.
    std::vector<package::PackageManifest> manifests{*manifest};
    for (const auto& p : *closure) manifests.push_back(p.manifest);
    const auto houdini_min = manifest->compat.houdini_min();

    auto python_failure = [](python::PythonError error) {
        // The text stays empty because PackageEnvError::message uses a fixed sentence for this
        // kind; the detail lives in the Python error.
        return std::unexpected(PackageEnvError{PackageEnvError::Kind::PythonResolution, {}, std::move(error)});
    };
    // Runs before the collection, resolver and environment calls below, and its failure ends the
    // function before any of them is reached.
    if (auto ok = python::initialize(); !ok) return python_failure(std::move(ok.error()));
    auto deps = python::collection::collect_python_dependencies(
        std::span<const package::PackageManifest>(manifests),
        houdini_min ? std::optional<std::string_view>(*houdini_min) : std::nullopt);
    if (!deps) return python_failure(std::move(deps.error()));
    // The script's own requirements are resolved together with the manifests' ones, so both end up
    // in one set of pinned versions.
    auto pinned = python::resolver::resolve_combined(*deps, extra_requirements);
    if (!pinned) return python_failure(std::move(pinned.error()));
    // Nothing to install is a success: the result holds the python folders found above, with venv
    // and venv_bin unset.
    if (!*pinned || (*pinned)->packages.empty()) return out;

    auto venvs = python::VenvManager::make();
    if (!venvs) return python_failure(std::move(venvs.error()));
    std::vector<std::string> users;
    for (const auto& p : *closure) {
        // Only dependencies that declare Python requirements are listed as users of the
        // environment; the project itself is not in the list.
        if (!p.manifest.python_dependencies.empty()) users.push_back(p.venv_ref());
    }
    auto venv = venvs->ensure_virtual_environment_for(**pinned, users);
    if (!venv) return python_failure(std::move(venv.error()));
    // Added after the python folders, so a module shipped by the project or a package is found
    // before an installed one of the same name. The path depends on the Python version that the
    // resolver chose.
    out.python_paths.push_back(venvs->get_python_site_packages_path(*venv, (*pinned)->python_version));
    out.venv_bin = python::venv_layout::bin_dir(*venv);
    out.venv = *venv;
    return out;
}

}  // namespace

std::string PackageEnvError::message() const {
    // text is empty for this kind, so returning it would give a blank message.
    if (kind == Kind::PythonResolution) return "Python dependency resolution failed";
    return text;
}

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
        case Kind::ScriptVenv:
            return fmt::format("Preparing environment for script '{}'", script);
        case Kind::PackageEnvironment:
            return fmt::format("Preparing package environment for script '{}'", script);
        case Kind::ConfigLoad:
            return "Failed to load QUARN configuration";
        case Kind::StorageInit:
            return "Failed to initialize package storage";
        case Kind::SinkRun:
            // The sink's own text serves as the message here, which is why cause returns nothing
            // for this kind: printing both would repeat it.
            return cause_text;
    }
    return {};
}

std::optional<std::string> ScriptRunError::cause() const {
    switch (kind) {
        case Kind::ScriptVenv:
            return python ? std::optional(python->chain()) : std::nullopt;
        case Kind::PackageEnvironment:
            if (!package_env) return std::nullopt;
            // Joins both levels, giving "Python dependency resolution failed: " followed by the
            // chain. Other kinds have no Python error and return their text alone.
            if (package_env->python) return package_env->message() + ": " + package_env->python->chain();
            return package_env->message();
        case Kind::ConfigLoad:
        case Kind::StorageInit:
            return cause_text;
        default:
            return std::nullopt;
    }
}

// Builds a line for a POSIX shell. The command goes in as written, so its pipes and variables keep
// working, while each argument is wrapped in single quotes and reaches the script literally. An
// empty argument becomes '' and keeps its position.
std::string build_command_string(std::string_view command, std::span<const std::string> args) {
    std::string line(command);
    for (const auto& arg : args) {
        line += " '";
        for (const char c : arg) {
            if (c == '\'') {
                // A single quote cannot be escaped inside single quotes, so the string is closed,
                // an escaped quote is added and the string is reopened: it's becomes 'it'\''s'.
                line += "'\\''";
            } else {
                line.push_back(c);
            }
        }
        line += '\'';
    }
    return line;
}

// Puts paths in front of a colon-separated variable, keeping their order. With /a and /b given and
// /c as the present value, the result is /a:/b:/c. An empty list leaves env untouched.
void prepend_env_paths(Environment& env, std::string_view name, std::span<const fs::path> paths) {
    if (paths.empty()) return;
    std::string joined;
    for (const auto& p : paths) {
        if (!joined.empty()) joined += ':';
        joined += display(p);
    }
    std::optional<std::string> existing;
    // A value already in env takes priority over the process's own, even when it is empty, so
    // repeated calls build on each other. The process value is read only when env has no such
    // entry, and is skipped if it is not valid UTF-8.
    if (auto it = env.find(std::string(name)); it != env.end()) {
        existing = it->second;
    } else if (const char* own = std::getenv(std::string(name).c_str());
               own != nullptr && vo::foundation::utf8::is_valid(own)) {
        existing = own;
    }
    // An empty value is not appended, since a trailing colon would add an empty path element,
    // which a shell reads as the current folder in PATH.
    if (existing && !existing->empty()) joined += ':' + *existing;
    env[std::string(name)] = std::move(joined);
}

void apply_package_env(const PackageRunEnv& package_env, Environment& env) {
    if (package_env.venv) env["VIRTUAL_ENV"] = display(*package_env.venv);
    // The environment's bin folder leads PATH, so its python is found before one installed on the
    // system. The span views the single optional value without copying it.
    if (package_env.venv_bin) prepend_env_paths(env, "PATH", std::span(&*package_env.venv_bin, 1));
    prepend_env_paths(env, "PYTHONPATH", package_env.python_paths);
}

// Loads configuration and opens the store anew on each call, then delegates to package_env_for.
// Each of the three stages maps to its own error kind, so the message tells which one failed.
std::expected<PackageRunEnv, ScriptRunError> resolve_package_env(std::string_view script_name,
                                                                 const fs::path& package_root,
                                                                 std::span<const std::string> extra_requirements) {
    auto config = config::Config::load();
    if (!config) {
        ScriptRunError e{ScriptRunError::Kind::ConfigLoad};
        e.cause_text = config.error().message();
        return std::unexpected(std::move(e));
    }
    auto store = StorageManager::create(config->storage);
    if (!store) {
        ScriptRunError e{ScriptRunError::Kind::StorageInit};
        e.cause_text = store.error().message();
        return std::unexpected(std::move(e));
    }
    auto env = package_env_for(package_root, *store, extra_requirements);
    if (!env) return std::unexpected(package_env_error(script_name, std::move(env.error())));
    return std::move(*env);
}

std::expected<PreparedScript, ScriptRunError> prepare_script(std::string_view script_name, const fs::path& package_root,
                                                             std::span<const std::string> args, const ScriptSink& sink,
                                                             const package::ScriptEntry& entry,
                                                             const Environment& extra_env) {
    const std::string_view os_key = package::host_os_key();
    auto command = entry.resolve_cmd(os_key);
    if (!command) {
        ScriptRunError e{ScriptRunError::Kind::NoCommandForHost};
        e.script = std::string(script_name);
        // The placeholder keeps the error message readable on a host that has no key.
        e.os_key = os_key.empty() ? "<unknown>" : std::string(os_key);
        return std::unexpected(std::move(e));
    }
    std::string line = build_command_string(*command, args);
    log::debug(kLog, "quarn script {}: {}", script_name, line);

    Environment env{{"QUARN_PACKAGE_ROOT", display(package_root)}};
    // Copied after the default, so a caller's QUARN_PACKAGE_ROOT replaces it. It also comes before
    // the environment is prepared, so on the package route a PATH from the caller is extended, not
    // lost.
    for (const auto& [key, value] : extra_env) env[key] = value;

    const package::ScriptEnv* table = entry.env();
    // The two routes exclude each other. With package_env set, the table's requirements join the
    // project's resolution and no separate script environment is prepared.
    if (table != nullptr && table->package_env) {
        sink.info("Preparing package environment");
        auto package_env = resolve_package_env(script_name, package_root, table->requirements);
        if (!package_env) return std::unexpected(std::move(package_env.error()));
        apply_package_env(*package_env, env);
        if (package_env->venv_bin) {
            log::debug(kLog, "quarn script {}: using package venv bin {}", script_name, display(*package_env->venv_bin));
        }
    } else {
        if (table != nullptr && !table->requirements.empty()) {
            sink.info(fmt::format("Preparing script venv ({} requirement(s))", table->requirements.size()));
        }
        python::script_env::ScriptRequest request;
        if (table != nullptr) {
            // Set whenever a table exists, even one with no requirements, so the callee can tell
            // that from an entry without a table. In the latter case the request keeps its
            // defaults.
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
        if (handle->bin_dir) log::debug(kLog, "quarn script {}: using venv bin {}", script_name, display(*handle->bin_dir));
        handle->apply_to(env);
    }
    return PreparedScript{std::string(script_name), std::move(line), package_root, std::move(env)};
}

// Runs the names in order and waits for each status before going on. A name is looked up only when
// its turn comes, so with "gen" and then an unknown "pack", gen has already run when the missing
// entry is reported.
std::expected<void, ScriptRunError> run_prepack(const package::PackageManifest& manifest,
                                                std::span<const std::string> prepack, const fs::path& package_root,
                                                const Environment& env, const ScriptSink& sink) {
    for (const auto& name : prepack) {
        auto entry = manifest.script_for(name);
        if (!entry) {
            ScriptRunError e{ScriptRunError::Kind::PrepackScriptMissing};
            e.script = name;
            return std::unexpected(std::move(e));
        }
        sink.info(fmt::format("prepack: {}", name));
        // Prepack scripts take no arguments. The same env is passed each time, so changes made
        // while preparing one script do not carry over to the next.
        auto prepared = prepare_script(name, package_root, {}, sink, *entry, env);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        auto status = sink.run(std::move(*prepared));
        // An error from the sink carries its own text and is kept apart from a script that ran and
        // returned a non-zero status, which is handled below.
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
