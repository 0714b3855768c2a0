#pragma once
// The SideFX build listing as the command surface sends it: how it is
// described for the UI's typed bindings and written as a JSON value.

#include "api/records/sidefx.hpp"
#include "commands/table/type_desc.hpp"

#include <nlohmann/json.hpp>

namespace vo::api {

// Found by nlohmann through argument-dependent lookup when a command's result is written.
void to_json(nlohmann::json& j, const SideFxBuildsResponse& response);

}  // namespace vo::api

namespace vo::commands::table {

template <>
struct NamedTypeOf<api::SideFxBuildsResponse> {
    static constexpr std::string_view kName = "SideFxBuildsResponse";
    static NamedType describe(TypeCollection& types);
};

}  // namespace vo::commands::table
