#pragma once
// How the UI names the package whose scripts or hooks it wants: a folder it
// read quarn.toml from (a dev package), or an installed package by name and
// version.
//
//   auto [root, manifest] = *resolve_source(source);   // or the AppError
//   std::string key = source_key(source);               // "path:/x" / "inst:acme/tools@1.0.0"

#include "commands/table/type_desc.hpp"
#include "foundation/json/json_reader.hpp"
#include "model/app_error.hpp"
#include "quarn/package/manifest.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace vo::commands::quarn {

struct PackageScriptsSource {
    struct Path {
        std::string path;  // used exactly as the UI sent it
        friend bool operator==(const Path&, const Path&) = default;
    };
    struct Installed {
        std::string name;     // "creator/slug" or a bare slug
        std::string version;  // empty: the highest installed version
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    std::variant<Path, Installed> value;
    friend bool operator==(const PackageScriptsSource&, const PackageScriptsSource&) = default;
};

// {"type": "path", "path"} or {"type": "installed", "name", "version"}; other
// keys ignored.
foundation::json::Result<void> read_json(const foundation::json::Value& v, PackageScriptsSource& out);
void to_json(nlohmann::json& out, const PackageScriptsSource& source);

// "path:{path}" or "inst:{name}@{version}", the texts as the UI sent them.
[[nodiscard]] std::string source_key(const PackageScriptsSource& source);

using SourcePackage = std::pair<std::filesystem::path, ::quarn::package::PackageManifest>;

// The package folder and its manifest. A path is read as it stands; an
// installed package is looked up in the content store (no dev folders).
[[nodiscard]] std::expected<SourcePackage, model::AppError> resolve_source(const PackageScriptsSource& source);

}  // namespace vo::commands::quarn

namespace vo::commands::table {

template <>
struct NamedTypeOf<quarn::PackageScriptsSource> {
    static constexpr std::string_view kName = "PackageScriptsSource";
    static NamedType describe(TypeCollection& types);
};

}  // namespace vo::commands::table
