/*
 * Reads the manifest's scripts, selects a script's command for an operating system, and writes the
 * scripts back. A script is either plain text or a ScriptEnv; read_entry picks the form from the
 * kind of TOML value, and later code asks plain() or env() which one it holds. PackageManifest's
 * script lookups are defined here too and return copies.
 */
#include "quarn/package/scripts.hpp"

#include "quarn/package/manifest.hpp"

namespace quarn::package {

namespace {

// The table form names its fields, with both spellings of the flag accepted
// but only once.
constexpr RecordField kKeyedFields[] = {
    {"cmd", true}, {"python"}, {"requirements"}, {"label"}, {"description"}, {"package-env"}, {"package_env"},
};
constexpr RecordShape kKeyedShape{"struct ScriptEnv", kKeyedFields, UnknownKeys::Reject, Positional::None};

// The array form holds 1 to 6 values in field order.
constexpr RecordField kPositionalFields[] = {
    {"cmd", true}, {"python"}, {"requirements"}, {"label"}, {"description"}, {"package-env"},
};
// Separate from the keyed shape because that one lists the flag twice; used for arrays, its second
// spelling would count as a seventh position.
constexpr RecordShape kPositionalShape{"struct ScriptEnv", kPositionalFields, UnknownKeys::Reject,
                                       Positional::RejectExtra};

TomlResult<ScriptEnv> read_env(const TomlValue& value, const RecordShape& shape) {
    ScriptEnv out;
    bool package_env_seen = false;
    auto ok = read_record(value, shape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: return assign(out.cmd, read_env_value(v));
            case 1: return assign(out.python, read_string(v));
            case 2: return assign(out.requirements, read_string_seq(v));
            case 3: return assign(out.label, read_string(v));
            case 4: return assign(out.description, read_string(v));
            default:
                // Fields 5 and 6 of the keyed form both land here. They are different keys to the
                // record reader, so a table with both `package-env` and `package_env` is caught by
                // this flag.
                if (package_env_seen) return std::unexpected(duplicate_field("package-env"));
                package_env_seen = true;
                return assign(out.package_env, read_bool(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<ScriptEntry> read_entry(const TomlValue& value) {
    if (value.kind == TomlValue::Kind::String) return ScriptEntry{value.text};
    // Starts as an error, so a number or boolean, which enters neither branch below, ends in the
    // same mismatch as a faulty table.
    TomlResult<ScriptEnv> env = std::unexpected(TomlError{});
    if (value.is_map()) {
        env = read_env(value, kKeyedShape);
    } else if (value.kind == TomlValue::Kind::Array) {
        env = read_env(value, kPositionalShape);
    }
    // The detailed error from read_env is dropped on purpose of the format: callers get only the
    // ScriptEntry mismatch.
    if (!env) return std::unexpected(untagged_mismatch("ScriptEntry", value));
    return ScriptEntry{std::move(*env)};
}

bool qualifies(const Condition& when, std::optional<std::string_view> os) {
    // Only the system is known when a command is chosen, so a branch that depends on anything else
    // is passed over.
    if (when.houdini || when.python || when.install_source) return false;
    // Without a key, only branches that name no system qualify.
    return !when.os || (os && os_key_name(*when.os) == *os);
}

}  // namespace

std::optional<std::string> ScriptEntry::resolve_cmd(std::optional<std::string_view> os) const {
    if (const auto* text = plain()) return *text;
    const auto& cmd = std::get<ScriptEnv>(value).cmd;
    if (const auto* text = cmd.plain()) return *text;
    // The first match wins, so order matters: a branch with no conditions placed ahead of a
    // "windows" one hides it.
    for (const auto& branch : std::get<std::vector<EnvValueBranch>>(cmd.value)) {
        if (qualifies(branch.when, os)) return branch.set;
    }
    return std::nullopt;
}

TomlResult<PackageScripts> PackageScripts::read(const TomlValue& value) {
    // Checked before read_map so that a value of another kind is reported as "struct
    // PackageScripts".
    if (value.kind != TomlValue::Kind::Table) return std::unexpected(invalid_type(value, "struct PackageScripts"));
    PackageScripts out;
    auto ok = read_map(value, [&](const std::string& name, const TomlValue& v) -> TomlResult<void> {
        auto entry = read_entry(v);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.entries.insert(name, std::move(*entry));
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

std::string_view host_os_key() {
#if defined(__APPLE__)
    return "macos";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

void write_scripts(TomlEmitter& doc, const PackageScripts& scripts) {
    if (scripts.empty()) return;
    const auto table = doc.begin_table({"scripts"});
    // Plain and table-form scripts can alternate in key order. Plain ones go through the `table`
    // handle even after a script's own table was begun.
    for (const auto* item : scripts.entries.by_key()) {
        const auto& [name, entry] = *item;
        if (const auto* text = entry.plain()) {
            doc.add_line(table, name, toml_string(*text));
            continue;
        }
        const auto& env = *entry.env();
        const auto own = doc.begin_table({"scripts", name});
        write_env_value_field(doc, own, "cmd", env.cmd);
        if (env.python) doc.add_line(own, "python", toml_string(*env.python));
        if (!env.requirements.empty()) {
            doc.add_line(own, "requirements", toml_array(toml_strings(env.requirements)));
        }
        if (env.label) doc.add_line(own, "label", toml_string(*env.label));
        if (env.description) doc.add_line(own, "description", toml_string(*env.description));
        // Written with the hyphen whichever spelling was read, and left out when false, the
        // default.
        if (env.package_env) doc.add_line(own, "package-env", toml_bool(true));
    }
}

std::optional<ScriptEntry> PackageManifest::script_for(std::string_view name) const {
    const auto* entry = scripts.entries.find(name);
    if (!entry) return std::nullopt;
    return *entry;
}

OrderedMap<ScriptEntry> PackageManifest::resolved_scripts() const { return scripts.entries; }

}  // namespace quarn::package
