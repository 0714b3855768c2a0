#pragma once
// The manifest's `compat` table: supported Houdini versions and built platforms.

#include "quarn/package/houdini_range.hpp"
#include "quarn/package/platform.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn::package {

struct CompatConfig {
    std::optional<HoudiniRange> houdini;
    std::vector<Platform> platforms;  // file order, duplicates kept

    // The lowest Houdini version `houdini` admits; none without a requirement.
    [[nodiscard]] std::optional<std::string> houdini_min() const;
    // True when some platform other than universal is listed.
    [[nodiscard]] bool declares_native_platforms() const;
    [[nodiscard]] bool empty() const { return !houdini && platforms.empty(); }

    friend bool operator==(const CompatConfig&, const CompatConfig&) = default;
};

// A `houdini` key's value: a string that must be a valid requirement.
[[nodiscard]] TomlResult<HoudiniRange> read_houdini_range(const TomlValue& value);
// An array of platform names.
[[nodiscard]] TomlResult<std::vector<Platform>> read_platform_list(const TomlValue& value);
[[nodiscard]] TomlResult<CompatConfig> read_compat(const TomlValue& value);

// Writes `[compat]` unless the record is empty.
void write_compat(TomlEmitter& doc, const CompatConfig& compat);

}  // namespace quarn::package
