#pragma once
// The manifest's `registries` list (and the registry kind shared with the
// package manager's configuration file).

#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quarn::package {

enum class RegistryType { Api, Git };

// "api" / "git"
[[nodiscard]] std::string_view registry_type_name(RegistryType type);
// Exactly "api" or "git"; anything else is an unknown-variant error.
[[nodiscard]] TomlResult<RegistryType> read_registry_type(const TomlValue& value);

struct RegistryConfig {
    std::string name;
    std::string url;
    RegistryType type = RegistryType::Api;

    // A table with `name`, `url`, `type`, or an array of the three in order.
    [[nodiscard]] static TomlResult<RegistryConfig> read(const TomlValue& value);
    // The whole `registries` array, in file order.
    [[nodiscard]] static TomlResult<std::vector<RegistryConfig>> read_list(const TomlValue& value);

    friend bool operator==(const RegistryConfig&, const RegistryConfig&) = default;
};

// One `[[registries]]` table per entry; nothing for an empty list.
void write_registries(TomlEmitter& doc, const std::vector<RegistryConfig>& registries);

}  // namespace quarn::package
