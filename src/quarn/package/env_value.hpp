#pragma once
// Values that may depend on the install context: a plain text, or branches
// each pairing a condition (Houdini version, OS, Python, install source) with
// the text to use. Held by `[runtime]` entries and by script commands.

#include "quarn/package/houdini_range.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::package {

enum class OsKey { Linux, Macos, Windows };
enum class InstallSource { Dev, Registry };

// "linux", "macos", "windows"
[[nodiscard]] std::string_view os_key_name(OsKey os);
// "dev", "registry"
[[nodiscard]] std::string_view install_source_name(InstallSource source);

struct Condition {
    std::optional<HoudiniRange> houdini;
    std::optional<OsKey> os;
    std::optional<std::string> python;  // checked only when lowered
    std::optional<InstallSource> install_source;

    [[nodiscard]] bool empty() const { return !houdini && !os && !python && !install_source; }
    friend bool operator==(const Condition&, const Condition&) = default;
};

struct EnvValueBranch {
    Condition when;  // empty: unconditional
    std::string set;
    friend bool operator==(const EnvValueBranch&, const EnvValueBranch&) = default;
};

struct EnvValue {
    // A plain text, or branches in document order (possibly none).
    std::variant<std::string, std::vector<EnvValueBranch>> value;

    [[nodiscard]] bool is_plain() const { return value.index() == 0; }
    [[nodiscard]] const std::string* plain() const { return std::get_if<std::string>(&value); }
    [[nodiscard]] const std::vector<EnvValueBranch>* branches() const {
        return std::get_if<std::vector<EnvValueBranch>>(&value);
    }
    friend bool operator==(const EnvValue&, const EnvValue&) = default;
};

// A string, or an array of branches (`{ when = {...}, set = "..." }`, unknown
// keys dropped; `when` rejects unknown keys). Any fault in the value gives
// only "data did not match any variant of untagged enum EnvValue".
[[nodiscard]] TomlResult<EnvValue> read_env_value(const TomlValue& value);

// The right-hand side of one key: a string, or an inline array of inline tables.
[[nodiscard]] std::string env_value_inline(const EnvValue& value);

// Writes `value` as field `key` of `table`: a non-empty branch list becomes
// `[[P.key]]` tables (each followed by `[P.key.when]` when it has a
// condition), placed after the table's own lines; anything else is one line.
void write_env_value_field(TomlEmitter& doc, TomlEmitter::TableId table, std::string_view key, const EnvValue& value);

}  // namespace quarn::package
