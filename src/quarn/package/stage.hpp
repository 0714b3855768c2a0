#pragma once
// The manifest's `stage` table. Its records are not modelled yet: the table
// is kept exactly as read, so no valid manifest is refused meanwhile.

#include "quarn/package/toml_reader.hpp"

#include <optional>

namespace quarn::package {

struct StageConfig {
    std::optional<TomlValue> unparsed;

    [[nodiscard]] bool empty() const { return !unparsed; }
    [[nodiscard]] static TomlResult<StageConfig> read(const TomlValue& value) { return StageConfig{value}; }
    friend bool operator==(const StageConfig&, const StageConfig&) = default;
};

}  // namespace quarn::package
