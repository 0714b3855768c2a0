#pragma once
// Small helpers for tests that read a manifest section from text.

#include "quarn/package/manifest.hpp"

#include <string>
#include <string_view>

namespace quarn::package::test {

inline constexpr std::string_view kPackageTable =
    "[package]\npath = \"acme/tools\"\nname = \"Tools\"\nversion = \"1.0.0\"\n";

// Reads `sections` followed by a `[package]` table (after them, so that
// top-level keys in `sections` stay at the top level).
inline TomlResult<PackageManifest> read_sections(std::string_view sections) {
    return manifest::parse_manifest_str(std::string(sections) + "\n" + std::string(kPackageTable));
}

// "ok", or "key.path: message" of the reading error.
inline std::string read_outcome(std::string_view sections) {
    auto m = read_sections(sections);
    if (m) return "ok";
    std::string out;
    for (const auto& k : m.error().keys()) out += (out.empty() ? "" : ".") + k;
    return out + ": " + m.error().message();
}

}  // namespace quarn::package::test
