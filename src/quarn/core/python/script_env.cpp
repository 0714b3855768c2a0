/*
 * Prepares a virtual environment for a script and describes it as variables and a bin folder to
 * lay over a process environment. A script entry is reduced to a ScriptRequest, which either needs
 * nothing and yields an empty handle or leads to resolving the requirements and obtaining a venv.
 * The caller then uses apply_to to put the handle's settings into the environment of the process
 * it will start.
 */
#include "quarn/core/python/script_env.hpp"

#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/python/resolver.hpp"
#include "quarn/core/python/uv.hpp"
#include "quarn/core/python/venv.hpp"
#include "quarn/package/scripts.hpp"

#include <cstdlib>

namespace quarn::core::python {
namespace fs = std::filesystem;
namespace log = vo::foundation::log;

void ScriptEnvHandle::apply_to(vo::foundation::process::Environment& target) const {
    // Runs before the PATH step, so a PATH among these variables becomes the base that the bin
    // folder is put in front of.
    for (const auto& [name, value] : env) target[name] = value;
    if (!bin_dir) return;
    std::optional<std::string> base;
    // A PATH already in the target wins, even an empty one; this process's own PATH is used only
    // when the target has none. With bin folder "/v/bin" and base "/usr/bin" the result is
    // "/v/bin:/usr/bin".
    if (auto it = target.find("PATH"); it != target.end()) {
        base = it->second;
    } else if (const char* path = std::getenv("PATH"); path && vo::foundation::utf8::is_valid(path)) {
        base = path;
    }
    auto bin = vo::foundation::utf8::from_lossy(bin_dir->native());
    // An empty base gives the bin folder alone, never a trailing ':' (which a
    // shell would read as the current folder).
    target["PATH"] = base && !base->empty() ? bin + ":" + *base : bin;
}

namespace script_env {

namespace {
constexpr std::string_view kTarget = "quarn_core::python::script_env";
}

std::expected<fs::path, PythonError> ensure_script_venv(const std::optional<std::string>& python,
                                                        std::span<const std::string> requirements) {
    const std::string text = python.value_or("3.11");
    auto version = PythonVersion::from_str(text);
    if (!version) return std::unexpected(std::move(version.error()));
    // Without requirements this set goes to the venv manager as it is: a version and no packages,
    // with no resolving step.
    ResolvedDependencySet set{{}, *version};
    if (!requirements.empty()) {
        log::info(kTarget, "Resolving {} requirement(s) for script venv (python {})", requirements.size(), text);
        auto compiled = resolver::compile_requirements(requirements, *version);
        if (!compiled)
            return std::unexpected(std::move(compiled.error()).uv_context("Failed to resolve script requirements"));
        set = std::move(*compiled);
    } else {
        log::info(kTarget, "Preparing script venv (python {}, no requirements)", text);
    }
    auto manager = VenvManager::make();
    if (!manager) return std::unexpected(std::move(manager.error()));
    return manager->ensure_virtual_environment_for(set, {});
}

std::expected<ScriptEnvHandle, PythonError> prepare_script_env(const ScriptRequest& script) {
    // An empty handle makes apply_to change nothing, so such a script keeps the environment it was
    // given. Naming only a Python version is enough to get a venv.
    if (!script.table_form || (!script.python && script.requirements.empty())) return ScriptEnvHandle{};
    // Comes after the early return, so scripts that need no venv skip it, and before
    // ensure_script_venv, which does not call it itself.
    if (auto ready = initialize(); !ready) return std::unexpected(std::move(ready.error()));
    auto venv = ensure_script_venv(script.python, script.requirements);
    if (!venv) return std::unexpected(std::move(venv.error()));
    ScriptEnvHandle handle;
    handle.bin_dir = venv_layout::bin_dir(*venv);
    handle.env["VIRTUAL_ENV"] = vo::foundation::utf8::from_lossy(venv->native());
    return handle;
}

ScriptRequest script_request(const package::ScriptEntry& entry) {
    const auto* table = entry.env();
    // The default request has table_form unset, which prepare_script_env answers with an empty
    // handle.
    if (!table) return ScriptRequest{};
    return ScriptRequest{true, table->python, table->requirements};
}

std::expected<ScriptEnvHandle, PythonError> prepare_script_env(const package::ScriptEntry& entry) {
    return prepare_script_env(script_request(entry));
}

}  // namespace script_env
}  // namespace quarn::core::python
