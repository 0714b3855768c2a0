/*
 * Gives the edition enum its outward spellings: the application title used to find bundles and
 * word errors, and the short lower-case words accepted from JSON and listed in the type
 * description.
 */
#include "commands/houdini/installation.hpp"

#include <nlohmann/json.hpp>

namespace vo::commands::houdini {

std::string_view app_name(db::HoudiniEdition edition) {
    switch (edition) {
        case db::HoudiniEdition::Core: return "Houdini Core";
        case db::HoudiniEdition::Fx: return "Houdini FX";
        case db::HoudiniEdition::Indie: return "Houdini Indie";
        case db::HoudiniEdition::Apprentice: return "Houdini Apprentice";
        case db::HoudiniEdition::Auto: break;
    }
    // Auto leaves the switch and gets this text, which serves as a label and not as a bundle name.
    return "Houdini (auto)";
}

}  // namespace vo::commands::houdini

namespace vo::db {

void to_json(nlohmann::json& out, HoudiniEdition edition) { out = std::string(to_string(edition)); }

foundation::json::Result<void> read_json(const foundation::json::Value& v, HoudiniEdition& out) {
    auto edition = foundation::json::read_variant<HoudiniEdition>(v, {{"auto", HoudiniEdition::Auto},
                                                                      {"core", HoudiniEdition::Core},
                                                                      {"fx", HoudiniEdition::Fx},
                                                                      {"indie", HoudiniEdition::Indie},
                                                                      {"apprentice", HoudiniEdition::Apprentice}});
    if (!edition) return std::unexpected(std::move(edition.error()));
    // Written only after a successful read, so on an error the caller's value stays as it was.
    out = *edition;
    return {};
}

}  // namespace vo::db

namespace vo::commands::table {

NamedType NamedTypeOf<db::HoudiniEdition>::describe(TypeCollection&) {
    // These words must stay the same as those read_json accepts.
    return NamedType{std::string(kName), {}, {"auto", "core", "fx", "indie", "apprentice"}, true, {}};
}

}  // namespace vo::commands::table
