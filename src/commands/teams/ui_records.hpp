#pragma once
// The team records as the command surface sends and describes them. The
// records keep their own readers and ordered writers; this adds the written
// form the command replies use and the descriptions for the typed bindings.

#include "api/records/team_projects.hpp"
#include "api/records/teams.hpp"
#include "commands/table/type_desc.hpp"
#include "db/team_drafts.hpp"
#include "db/team_project_record.hpp"

#include <nlohmann/json.hpp>

namespace vo::db {

// Found by nlohmann through argument-dependent lookup when a result is written.
void to_json(nlohmann::json& j, const TeamProject& project);
void to_json(nlohmann::json& j, const SharedProjectCache& cached);
void to_json(nlohmann::json& j, const TeamProjectDraft& draft);

}  // namespace vo::db

namespace vo::api {

void to_json(nlohmann::json& j, const Team& team);
void to_json(nlohmann::json& j, const TeamMember& member);
void to_json(nlohmann::json& j, const TeamMembersWithAvailable& members);

}  // namespace vo::api

namespace vo::commands::table {

#define VO_TEAM_RECORD(Type, Name)                        \
    template <>                                           \
    struct NamedTypeOf<Type> {                            \
        static constexpr std::string_view kName = Name;   \
        static NamedType describe(TypeCollection& types); \
    }

VO_TEAM_RECORD(db::TeamProject, "TeamProject");
VO_TEAM_RECORD(db::SharedProjectCache, "SharedProjectCache");
VO_TEAM_RECORD(db::TeamProjectDraft, "TeamProjectDraft");
VO_TEAM_RECORD(api::SampleMember, "SampleMember");
VO_TEAM_RECORD(api::Team, "Team");
VO_TEAM_RECORD(api::TeamMember, "TeamMember");
VO_TEAM_RECORD(api::AvailableTeamMember, "AvailableTeamMember");
VO_TEAM_RECORD(api::TeamMembersWithAvailable, "TeamMembersWithAvailable");
VO_TEAM_RECORD(api::CreateTeamRequest, "CreateTeamRequest");
VO_TEAM_RECORD(api::UpdateTeamRequest, "UpdateTeamRequest");
VO_TEAM_RECORD(api::AddTeamMemberRequest, "AddTeamMemberRequest");
VO_TEAM_RECORD(api::UpdateTeamMemberRequest, "UpdateTeamMemberRequest");
VO_TEAM_RECORD(api::CreateTeamProjectRequest, "CreateTeamProjectRequest");
VO_TEAM_RECORD(api::UpdateTeamProjectRequest, "UpdateTeamProjectRequest");

#undef VO_TEAM_RECORD

}  // namespace vo::commands::table
