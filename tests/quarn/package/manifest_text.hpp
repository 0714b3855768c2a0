#pragma once
// Small helpers for tests that read a manifest section from text.

#include "quarn/package/manifest.hpp"

#include <gtest/gtest.h>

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

// The manifest read from `sections`; a reading error fails the running test
// and gives a default manifest, so the test goes on to report what differs.
inline PackageManifest read_sections_ok(std::string_view sections) {
    auto m = read_sections(sections);
    EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
    return m ? *m : PackageManifest{};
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
