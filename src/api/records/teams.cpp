/*
 * Moves teams and memberships through three shapes: the service's JSON is read into records,
 * nested member records are flattened, and the flat ones are written out as JSON for the UI.
 * Requests take a shorter path, from the UI's JSON into a request record and from there into the
 * body for the service. The two kinds of output treat unset values differently: to_json writes
 * them as null so that the UI finds each key, while to_body leaves them out. The functions share
 * no state, and overloads are picked by record type, so lists and nested records reuse the
 * single-record versions.
 */
#include "api/records/teams.hpp"

#include "api/records/json_write.hpp"

namespace vo::api {

namespace json = foundation::json;
using detail::or_null;
using detail::put_if;

// "userId" lands in a plain string and so must be present, while the name and avatar are optionals
// that may be missing or null.
json::Result<void> read_json(const json::Value& v, SampleMember& out) {
    return json::read_struct(v, "SampleMember",
                             {
                                 json::field("userId", out.user_id),
                                 json::field("name", out.name),
                                 json::field("avatarUrl", out.avatar_url),
                             });
}

// Only the id, name and slug are plain strings and therefore required. "sampleMembers" is an
// optional list, so the reader can keep a missing list apart from an empty one, a difference
// to_json preserves.
json::Result<void> read_json(const json::Value& v, Team& out) {
    return json::read_struct(v, "Team",
                             {
                                 json::field("id", out.id),
                                 json::field("name", out.name),
                                 json::field("slug", out.slug),
                                 json::field("description", out.description),
                                 json::field("isPrivate", out.is_private),
                                 json::field("memberCount", out.member_count),
                                 json::field("role", out.role),
                                 json::field("sampleMembers", out.sample_members),
                                 json::field("createdAt", out.created_at),
                                 json::field("updatedAt", out.updated_at),
                             });
}

json::Result<void> read_json(const json::Value& v, TeamsResponse& out) {
    return json::read_struct(v, "TeamsResponse", {json::field("teams", out.teams)});
}

// The person's own data sits in a nested "user" object, beside the role and joining date that
// describe the membership. flatten later merges the two levels.
json::Result<void> read_json(const json::Value& v, ApiTeamMember& out) {
    return json::read_struct(v, "ApiTeamMember",
                             {
                                 json::field("role", out.role),
                                 json::field("joinedAt", out.joined_at),
                                 json::field("user", out.user),
                             });
}

// Here the role key is "organizationRole", not "role": these people are not in the team yet, so
// the only role they have is the organization's.
json::Result<void> read_json(const json::Value& v, ApiAvailableTeamMember& out) {
    return json::read_struct(v, "ApiAvailableTeamMember",
                             {
                                 json::field("organizationRole", out.organization_role),
                                 json::field("joinedAt", out.joined_at),
                                 json::field("user", out.user),
                             });
}

// Both lists are required, so a reply that lacks "available" is refused instead of being taken as
// nobody available.
json::Result<void> read_json(const json::Value& v, TeamMembersWithAvailableResponse& out) {
    return json::read_struct(v, "TeamMembersWithAvailableResponse",
                             {
                                 json::field("members", out.members),
                                 json::field("available", out.available),
                             });
}

// A create needs a name. The other two stay empty when the UI omits them, and to_body then omits
// them as well.
json::Result<void> read_json(const json::Value& v, CreateTeamRequest& out) {
    return json::read_struct(v, "CreateTeamRequest",
                             {
                                 json::field("name", out.name),
                                 json::field("description", out.description),
                                 json::field("isPrivate", out.is_private),
                             });
}

// Unlike in a create, the name is optional here, so a request that changes only "isPrivate" is
// accepted and carries just that key onwards.
json::Result<void> read_json(const json::Value& v, UpdateTeamRequest& out) {
    return json::read_struct(v, "UpdateTeamRequest",
                             {
                                 json::field("name", out.name),
                                 json::field("description", out.description),
                                 json::field("isPrivate", out.is_private),
                             });
}

// The role is taken as any text; it is not compared with a list of known roles.
json::Result<void> read_json(const json::Value& v, AddTeamMemberRequest& out) {
    return json::read_struct(v, "AddTeamMemberRequest",
                             {
                                 json::field("userId", out.user_id),
                                 json::field("role", out.role),
                             });
}

json::Result<void> read_json(const json::Value& v, UpdateTeamMemberRequest& out) {
    return json::read_struct(v, "UpdateTeamMemberRequest", {json::field("role", out.role)});
}

// The values are matched to TeamMember's members by position. Several of them are strings, so
// swapping two, or reordering the struct, could still compile and put data under the wrong key.
// Only the email is defaulted: a user "u1" with no email or name gets email "" but keeps an empty
// name, which the UI later sees as null.
TeamMember flatten(const ApiTeamMember& member) {
    return {member.user.id,  member.user.email.value_or(""), member.user.name, member.user.avatar_url, member.role,
            member.joined_at};
}

// Also positional; the fifth value is the organization role, where a TeamMember has its team role.
AvailableTeamMember flatten(const ApiAvailableTeamMember& member) {
    return {member.user.id,         member.user.email.value_or(""), member.user.name,
            member.user.avatar_url, member.organization_role,       member.joined_at};
}

// Handles the two lists separately, with the element type choosing the flatten overload. Each
// keeps its order and length, and nobody is moved or removed if they appear in both.
TeamMembersWithAvailable flatten(const TeamMembersWithAvailableResponse& response) {
    TeamMembersWithAvailable out;
    out.members.reserve(response.members.size());
    for (const auto& m : response.members) out.members.push_back(flatten(m));
    out.available.reserve(response.available.size());
    for (const auto& m : response.available) out.available.push_back(flatten(m));
    return out;
}

nlohmann::ordered_json to_json(const SampleMember& member) {
    return {{"userId", member.user_id}, {"name", or_null(member.name)}, {"avatarUrl", or_null(member.avatar_url)}};
}

// Every key is written, whatever is set, so the UI can tell an unknown value (null) from a known
// one such as a member count of 0.
nlohmann::ordered_json to_json(const Team& team) {
    // Starts as null and becomes an array only when the list is present, so an unset list yields
    // null and an empty one yields [].
    nlohmann::ordered_json sample = nullptr;
    if (team.sample_members) {
        sample = nlohmann::ordered_json::array();
        for (const auto& m : *team.sample_members) sample.push_back(to_json(m));
    }
    // nlohmann builds an object from a brace list only if each element is a pair that starts with
    // a string. A row of another shape would turn the whole result into an array.
    return {{"id", team.id},
            {"name", team.name},
            {"slug", team.slug},
            {"description", or_null(team.description)},
            {"isPrivate", or_null(team.is_private)},
            {"memberCount", or_null(team.member_count)},
            {"role", or_null(team.role)},
            {"sampleMembers", std::move(sample)},
            {"createdAt", or_null(team.created_at)},
            {"updatedAt", or_null(team.updated_at)}};
}

nlohmann::ordered_json to_json(const std::vector<Team>& teams) {
    // The explicit array makes an empty listing [] instead of null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : teams) out.push_back(to_json(t));
    return out;
}

// The email is written directly because flatten has already replaced a missing one with "".
nlohmann::ordered_json to_json(const TeamMember& member) {
    return {{"userId", member.user_id},     {"email", member.email},
            {"name", or_null(member.name)}, {"avatarUrl", or_null(member.avatar_url)},
            {"role", member.role},          {"joinedAt", or_null(member.joined_at)}};
}

nlohmann::ordered_json to_json(const AvailableTeamMember& member) {
    return {{"userId", member.user_id},
            {"email", member.email},
            {"name", or_null(member.name)},
            {"avatarUrl", or_null(member.avatar_url)},
            {"organizationRole", member.organization_role},
            {"joinedAt", or_null(member.joined_at)}};
}

nlohmann::ordered_json to_json(const TeamMembersWithAvailable& members) {
    // Both lists start as arrays, so a team without members, or with nobody left to add, still
    // gives the UI a list it can loop over.
    nlohmann::ordered_json current = nlohmann::ordered_json::array();
    for (const auto& m : members.members) current.push_back(to_json(m));
    nlohmann::ordered_json available = nlohmann::ordered_json::array();
    for (const auto& m : members.available) available.push_back(to_json(m));
    return {{"members", std::move(current)}, {"available", std::move(available)}};
}

nlohmann::ordered_json to_body(const CreateTeamRequest& request) {
    // The name goes in unconditionally, even when empty; the brace list also makes the body an
    // object for the optional keys that follow.
    nlohmann::ordered_json body = {{"name", request.name}};
    put_if(body, "description", request.description);
    put_if(body, "isPrivate", request.is_private);
    return body;
}

nlohmann::ordered_json to_body(const UpdateTeamRequest& request) {
    // Must start as an object: with nothing set, no line below adds a key, and the body would
    // otherwise be null.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    put_if(body, "name", request.name);
    put_if(body, "description", request.description);
    put_if(body, "isPrivate", request.is_private);
    return body;
}

nlohmann::ordered_json to_body(const AddTeamMemberRequest& request) {
    return {{"userId", request.user_id}, {"role", request.role}};
}

nlohmann::ordered_json to_body(const UpdateTeamMemberRequest& request) { return {{"role", request.role}}; }

}  // namespace vo::api
