#pragma once
// The manifest's `scripts` table: the commands a package offers (prepack
// build steps, lifecycle hooks, user tools), and the choice of a script's
// command for an operating system. Nothing here runs or expands anything.

#include "quarn/package/env_value.hpp"
#include "quarn/package/ordered_map.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::package {

// The table form of a script.
struct ScriptEnv {
    EnvValue cmd;                           // plain, or per-system branches
    std::optional<std::string> python;      // the script's own Python version
    std::vector<std::string> requirements;  // installed into its own environment
    std::optional<std::string> label;
    std::optional<std::string> description;
    bool package_env = false;  // "package-env" (or "package_env")

    friend bool operator==(const ScriptEnv&, const ScriptEnv&) = default;
};

// A plain command text, or the table form.
struct ScriptEntry {
    std::variant<std::string, ScriptEnv> value;

    [[nodiscard]] const std::string* plain() const { return std::get_if<std::string>(&value); }
    [[nodiscard]] const ScriptEnv* env() const { return std::get_if<ScriptEnv>(&value); }

    // The command for operating-system key `os` ("linux", "macos", "windows";
    // compared byte for byte): a plain command whatever the key, else the
    // first branch with no Houdini, Python or install-source condition whose
    // `os` is absent or equals the key. None when no branch qualifies.
    [[nodiscard]] std::optional<std::string> resolve_cmd(std::optional<std::string_view> os) const;

    friend bool operator==(const ScriptEntry&, const ScriptEntry&) = default;
};

// Script name -> script, in ascending byte order of the names after a read.
struct PackageScripts {
    OrderedMap<ScriptEntry> entries;

    [[nodiscard]] bool empty() const { return entries.empty(); }
    // Any fault in one script's value gives only
    // "data did not match any variant of untagged enum ScriptEntry".
    [[nodiscard]] static TomlResult<PackageScripts> read(const TomlValue& value);

    friend bool operator==(const PackageScripts&, const PackageScripts&) = default;
};

// The operating-system key of the machine this program runs on ("macos" on
// macOS, "windows" on Windows, "linux" otherwise). Every caller that picks a
// script's command for the host uses this one key.
[[nodiscard]] std::string_view host_os_key();

// Plain scripts as lines under `[scripts]`, table-form ones as
// `[scripts.NAME]` tables; nothing for an empty table.
void write_scripts(TomlEmitter& doc, const PackageScripts& scripts);

}  // namespace quarn::package
