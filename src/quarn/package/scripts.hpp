#pragma once
// The manifest's `scripts` table. Its records are not modelled yet: the table
// is kept exactly as read, so no valid manifest is refused meanwhile.

#include "quarn/package/toml_reader.hpp"

#include <optional>

namespace quarn::package {

struct PackageScripts {
    std::optional<TomlValue> unparsed;

    [[nodiscard]] bool empty() const { return !unparsed; }
    [[nodiscard]] static TomlResult<PackageScripts> read(const TomlValue& value) { return PackageScripts{value}; }
    friend bool operator==(const PackageScripts&, const PackageScripts&) = default;
};

}  // namespace quarn::package
