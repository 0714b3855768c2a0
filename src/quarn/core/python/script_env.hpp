#pragma once
// The virtual environment of a package script that names its own Python
// version or requirements. The environment is the shared venv of the
// script's pinned set, so scripts with equal sets share one.
//
//   auto handle = python::script_env::prepare_script_env(request);
//   if (!handle) return fail(handle.error());
//   process::Environment env{{"QUARN_PACKAGE_ROOT", root}};
//   handle->apply_to(env);            // VIRTUAL_ENV, and PATH with the venv's bin first
//
// Blocks (uv download, resolution, venv build): call on the blocking pool.

#include "foundation/process/command_line.hpp"
#include "quarn/core/python/python_error.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn::package {
struct ScriptEntry;
}

namespace quarn::core::python {

// What a prepared environment adds to one child process; the empty handle
// adds nothing.
struct ScriptEnvHandle {
    std::optional<std::filesystem::path> bin_dir;
    std::map<std::string, std::string> env;  // "VIRTUAL_ENV" when there is an environment

    // Sets the handle's variables in `env` and puts the bin folder first on
    // its PATH (the map's own PATH, else the program's, else the bin folder
    // alone). Other keys are left as they are.
    void apply_to(vo::foundation::process::Environment& env) const;

    friend bool operator==(const ScriptEnvHandle&, const ScriptEnvHandle&) = default;
};

namespace script_env {

// What a script entry asks of Python: nothing for the plain text form.
struct ScriptRequest {
    bool table_form = false;
    std::optional<std::string> python;      // "3.11"
    std::vector<std::string> requirements;  // "PySide6>=6.6"
};

// The empty handle for a plain script or a table without `python` and
// requirements (uv is not touched); otherwise installs uv and ensures the
// script's venv.
[[nodiscard]] std::expected<ScriptEnvHandle, PythonError> prepare_script_env(const ScriptRequest& script);
// The same for a manifest's `scripts` entry.
[[nodiscard]] ScriptRequest script_request(const package::ScriptEntry& entry);
[[nodiscard]] std::expected<ScriptEnvHandle, PythonError> prepare_script_env(const package::ScriptEntry& entry);

// The venv folder for a Python version text (3.11 when none) and requirement
// lines; a resolution failure reads "Failed to resolve script requirements: …".
[[nodiscard]] std::expected<std::filesystem::path, PythonError> ensure_script_venv(
    const std::optional<std::string>& python, std::span<const std::string> requirements);

}  // namespace script_env
}  // namespace quarn::core::python
