#pragma once
// Teams and memberships: the team record, the web service's member records
// and the flat member records the UI receives, and the request bodies that
// create or change a team or a membership. Role texts are the service's own
// and are carried unchanged.

#include "api/records/organizations.hpp"
#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vo::api {

// The light member shape inside a listed team, for avatar stacks.
struct SampleMember {
    std::string user_id;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    friend bool operator==(const SampleMember&, const SampleMember&) = default;
};

// One team of an organization.
struct Team {
    std::string id;
    std::string name;
    std::string slug;
    std::optional<std::string> description;
    std::optional<bool> is_private;
    std::optional<std::int64_t> member_count;  // the true total, beyond the sample
    std::optional<std::string> role;
    std::optional<std::vector<SampleMember>> sample_members;  // absent and null stay null; [] stays []
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    friend bool operator==(const Team&, const Team&) = default;
};

// GET /v1/organizations/{org}/teams.
struct TeamsResponse {
    std::vector<Team> teams;
};

// A team member as the web service sends it.
struct ApiTeamMember {
    std::string role;
    std::optional<std::string> joined_at;
    ApiMemberUser user;
};

// An organization member who could be added to the team.
struct ApiAvailableTeamMember {
    std::string organization_role;
    std::optional<std::string> joined_at;
    ApiMemberUser user;
};

// GET /v1/organizations/{org}/teams/{team}/members?include=available.
struct TeamMembersWithAvailableResponse {
    std::vector<ApiTeamMember> members;
    std::vector<ApiAvailableTeamMember> available;
};

// The flat member the UI receives; `email` is "" when the service gave none.
struct TeamMember {
    std::string user_id;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::string role;
    std::optional<std::string> joined_at;
    friend bool operator==(const TeamMember&, const TeamMember&) = default;
};

struct AvailableTeamMember {
    std::string user_id;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
    std::string organization_role;
    std::optional<std::string> joined_at;
    friend bool operator==(const AvailableTeamMember&, const AvailableTeamMember&) = default;
};

// Both lists of the member listing, flattened, in the service's order.
struct TeamMembersWithAvailable {
    std::vector<TeamMember> members;
    std::vector<AvailableTeamMember> available;
};

[[nodiscard]] TeamMember flatten(const ApiTeamMember& member);
[[nodiscard]] AvailableTeamMember flatten(const ApiAvailableTeamMember& member);
[[nodiscard]] TeamMembersWithAvailable flatten(const TeamMembersWithAvailableResponse& response);

// Request bodies, read from the UI's "request" argument and sent on.
struct CreateTeamRequest {
    std::string name;
    std::optional<std::string> description;
    std::optional<bool> is_private;
};
struct UpdateTeamRequest {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<bool> is_private;
};
struct AddTeamMemberRequest {
    std::string user_id;
    std::string role;
};
struct UpdateTeamMemberRequest {
    std::string role;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, SampleMember& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, Team& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, TeamsResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ApiTeamMember& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ApiAvailableTeamMember& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, TeamMembersWithAvailableResponse& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, CreateTeamRequest& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, UpdateTeamRequest& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, AddTeamMemberRequest& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, UpdateTeamMemberRequest& out);

// The UI forms: every key in declared order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const SampleMember& member);
[[nodiscard]] nlohmann::ordered_json to_json(const Team& team);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Team>& teams);
[[nodiscard]] nlohmann::ordered_json to_json(const TeamMember& member);
[[nodiscard]] nlohmann::ordered_json to_json(const AvailableTeamMember& member);
[[nodiscard]] nlohmann::ordered_json to_json(const TeamMembersWithAvailable& members);

// The bodies sent to the service: absent keys are left out, never null.
[[nodiscard]] nlohmann::ordered_json to_body(const CreateTeamRequest& request);
[[nodiscard]] nlohmann::ordered_json to_body(const UpdateTeamRequest& request);
[[nodiscard]] nlohmann::ordered_json to_body(const AddTeamMemberRequest& request);
[[nodiscard]] nlohmann::ordered_json to_body(const UpdateTeamMemberRequest& request);

}  // namespace vo::api
