#pragma once
// The manifest's `[runtime]` table: environment variables a package sets for
// Houdini, by name.

#include "quarn/package/env_value.hpp"
#include "quarn/package/houdini_package_env.hpp"
#include "quarn/package/ordered_map.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace quarn::package {

enum class EnvMethod { Set, Prepend, Append };

// "set", "prepend", "append"
[[nodiscard]] std::string_view env_method_name(EnvMethod method);

struct ManifestEnvEntry {
    EnvMethod method = EnvMethod::Set;
    std::optional<EnvValue> value;  // absent: the entry supplies no value
    bool required = false;          // a project must end up with a value

    // The entry as a Houdini package value; none when it contributes nothing
    // (no value, or no branch kept). `required` plays no part.
    [[nodiscard]] std::expected<std::optional<HoudiniEnvValue>, ExpressionError> lower(
        const Substitutions& substitutions, InstallSource source) const;

    // The whole `[runtime]` table, entries in ascending byte order of names.
    [[nodiscard]] static TomlResult<OrderedMap<ManifestEnvEntry>> read_table(const TomlValue& value);
    [[nodiscard]] static TomlResult<ManifestEnvEntry> read(const TomlValue& value);
    // One `[runtime.NAME]` table per entry; nothing for an empty map.
    static void write_field(TomlEmitter& doc, const OrderedMap<ManifestEnvEntry>& runtime);

    friend bool operator==(const ManifestEnvEntry&, const ManifestEnvEntry&) = default;
};

}  // namespace quarn::package
