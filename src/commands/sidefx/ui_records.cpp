/*
 * Gives the command surface its two views of the build listing: the JSON value that is sent and
 * the type description behind the typed bindings. The two are written separately, so a change to
 * the record's fields has to be made in the description as well.
 */
#include "commands/sidefx/ui_records.hpp"

namespace vo::api {

// The inner call passes only the response and so picks the record's own writer, not this overload.
// Parsing its text into nlohmann::json sorts the keys: cachedAt, platform, versions.
void to_json(nlohmann::json& j, const SideFxBuildsResponse& response) {
    // The record's own writer keeps the service's key order; the command
    // surface writes sorted objects.
    j = nlohmann::json::parse(to_json(response).dump());
}

}  // namespace vo::api

namespace vo::commands::table {

namespace {

using TK = TypeDesc::Kind;
using desc::present;

}  // namespace

// Adds the two nested types to the collection and returns the response's own description to the
// caller. Each ref() must spell the name its type was added under.
NamedType NamedTypeOf<api::SideFxBuildsResponse>::describe(TypeCollection& types) {
    types.add(NamedType{"SideFxBuild",
                        {present("build", TypeDesc::of(TK::String)), present("date", TypeDesc::of(TK::String)),
                         present("release", TypeDesc::of(TK::String)), present("status", TypeDesc::of(TK::String))},
                        {},
                        false,
                        {}});
    types.add(NamedType{"SideFxVersionGroup",
                        {present("pythonVersion", TypeDesc::nullable(TypeDesc::of(TK::String))),
                         present("builds", TypeDesc::list(TypeDesc::ref("SideFxBuild")))},
                        {},
                        false,
                        {}});
    return NamedType{"SideFxBuildsResponse",
                     {present("versions", TypeDesc::map(TypeDesc::of(TK::String), TypeDesc::ref("SideFxVersionGroup"))),
                      present("platform", TypeDesc::of(TK::String)), present("cachedAt", TypeDesc::of(TK::String))},
                     {},
                     false,
                     {}};
}

}  // namespace vo::commands::table
