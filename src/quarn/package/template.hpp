#pragma once
// A new package: the whole-manifest writer and the skeleton of folders and
// files a new package starts with. Nothing here touches the disk.

#include "quarn/package/manifest.hpp"

#include <map>
#include <string>
#include <vector>

namespace quarn::package {

enum class TemplateLayout {
    Bare,  // the manifest alone
    Full,  // manifest, package file, README, .gitignore, Python module and the standard folders
};

struct PackageTemplate {
    std::vector<std::string> directories;      // relative, '/'-separated, in creation order
    std::map<std::string, std::string> files;  // relative path -> whole text

    [[nodiscard]] static PackageTemplate create(const PackageManifest& manifest, TemplateLayout layout);

    // The whole `quarn.toml` text: sections in their fixed order, empty ones
    // left out, one blank line between tables.
    [[nodiscard]] static std::string generate_manifest_toml(const PackageManifest& manifest);
};

}  // namespace quarn::package
