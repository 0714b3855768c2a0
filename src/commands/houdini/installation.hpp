#pragma once
// The record of one Houdini application bundle found on disk, and the edition
// type as commands read and write it.

#include "commands/table/type_desc.hpp"
#include "db/houdini_editions.hpp"
#include "foundation/json/fields.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vo::commands::houdini {

// Made by discovery and never stored; `path` (the canonical bundle path) is
// its identity.
struct HoudiniInstallation {
    std::string version;       // "21.0.440"
    std::string path;          // the ".app" bundle
    std::string build_number;  // "440"
    std::string platform = "macos";
    bool is_valid = true;
    // A managed-installation row has exactly this version text.
    bool managed = false;
    // Whether separate debug symbols are present; null where symbols are not
    // installed separately (macOS, Linux), so the UI offers no symbol install.
    std::optional<bool> symbols_present;

    friend bool operator==(const HoudiniInstallation&, const HoudiniInstallation&) = default;

    static constexpr std::string_view kTypeName = "HoudiniInstallation";
    static constexpr auto fields() {
        namespace json = foundation::json;
        using H = HoudiniInstallation;
        return std::tuple{json::key("version", &H::version),
                          json::key("path", &H::path),
                          json::key("buildNumber", &H::build_number),
                          json::key("platform", &H::platform),
                          json::key("isValid", &H::is_valid),
                          json::key("managed", &H::managed),
                          json::key("symbolsPresent", &H::symbols_present)};
    }
};

// "Houdini (auto)", "Houdini Core", "Houdini FX", "Houdini Indie",
// "Houdini Apprentice": the prefix of the edition's bundle name.
[[nodiscard]] std::string_view app_name(db::HoudiniEdition edition);

}  // namespace vo::commands::houdini

namespace vo::db {

// The text form; reading accepts exactly the five texts and names them when
// it refuses another.
void to_json(nlohmann::json& out, HoudiniEdition edition);
foundation::json::Result<void> read_json(const foundation::json::Value& v, HoudiniEdition& out);

}  // namespace vo::db

namespace vo::commands::table {

template <>
struct NamedTypeOf<db::HoudiniEdition> {
    static constexpr std::string_view kName = "HoudiniEdition";
    static NamedType describe(TypeCollection& types);
};

}  // namespace vo::commands::table
