#pragma once
// Houdini package files (JSON) made from a manifest: the library variant, in
// terms of "$QUARN_PACKAGE_ROOT", and the native variant a package carries
// into SideFX's package store, in terms of "$HOUDINI_PACKAGE_PATH/<slug>".

#include "quarn/package/houdini_package_env.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::package {

// One variable -> value; every element made here holds one entry.
using HoudiniEnvMap = std::vector<std::pair<std::string, HoudiniEnvValue>>;

struct HoudiniPackage {
    std::optional<std::vector<std::string>> hpath;
    std::optional<std::vector<HoudiniEnvMap>> env;
    std::optional<std::string> enable;
    std::optional<std::vector<std::string>> requires_;  // "requires" (a keyword here)
    std::optional<std::vector<std::string>> recommends;

    // Two-space pretty JSON, absent fields left out, no final line feed.
    [[nodiscard]] std::string to_json_text() const;
    friend bool operator==(const HoudiniPackage&, const HoudiniPackage&) = default;
};

struct HpackageMetadata {
    std::string version;
    friend bool operator==(const HpackageMetadata&, const HpackageMetadata&) = default;
};

struct HoudiniNativePackage {
    std::string name;
    std::string hpath;
    bool load_package_once = true;
    bool show = true;
    std::optional<std::string> enable;
    std::vector<HoudiniEnvMap> env;
    std::optional<std::vector<std::string>> requires_;
    std::optional<std::vector<std::string>> recommends;
    HpackageMetadata hpackage;

    // Two-space pretty JSON in the fixed member order, no final line feed.
    [[nodiscard]] std::string to_json_text() const;
    friend bool operator==(const HoudiniNativePackage&, const HoudiniNativePackage&) = default;
};

}  // namespace quarn::package
