#pragma once
// The manifest's `package` table: identity, display name, version, metadata.

#include "quarn/package/package_path.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::package {

struct PackageInfo {
    PackagePath path = *PackagePath::create("unnamed/package");
    std::string name;
    std::string version;  // as written, not checked
    std::optional<std::string> description;
    std::vector<std::string> authors;
    std::optional<std::string> license;
    std::optional<std::string> readme;
    std::optional<std::string> homepage;
    std::optional<std::string> repository;
    std::optional<std::string> documentation;
    std::vector<std::string> keywords;
    std::vector<std::string> categories;

    // The text after the path's '/'.
    [[nodiscard]] std::string_view slug() const { return path.slug(); }

    [[nodiscard]] static TomlResult<PackageInfo> read(const TomlValue& value);

    friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

// Writes `[package]`: path, name, version always; the rest when present / non-empty.
void write_package_info(TomlEmitter& doc, const PackageInfo& info);

}  // namespace quarn::package
