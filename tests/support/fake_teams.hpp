#pragma once
// The web service's team side on a FakeWebService: teams of organizations,
// their members, the organizations' other members, and team projects with a
// version that every update bumps.
//
//   FakeWebService fake;
//   FakeTeams teams(fake);
//   teams.add_team("acme", "fx", "FX");
//   auto id = teams.add_project("acme", "fx", {{"name", "Shot"}, {"houdiniVersion", "20.5.332"}});
//   teams.update_project(id, {{"name", "Shot 2"}});   // version 1 -> 2, as a PUT would
//
// Routes (all behind a bearer token): the team CRUD under
// /v1/organizations/{org}/teams[/{team}], the members under .../members[/{user}]
// (GET answers "available" with the organization members outside the team),
// the team projects under .../projects[/{id}|/reorder], the listings
// /v1/organizations/{org}/teams/my-projects[/versions] and /v1/user/team-projects.
// Listings fill "teamName"/"teamSlug" (and, across organizations,
// "organizationSlug"/"organizationName"); create and update replies leave the
// team fields out, as the real service does. Unknown teams and projects answer 404.

#include "support/fake_web_service.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vo::test {

class FakeTeams {
public:
    explicit FakeTeams(FakeWebService& fake);

    void add_team(const std::string& org, const std::string& slug, const std::string& name);
    // An organization member; it shows as "available" for teams it is not in.
    void add_org_member(const std::string& org, const std::string& user_id, const std::string& email,
                        const std::string& org_role);
    // A project with `fields` (TeamProject keys), version 1; returns its id.
    std::string add_project(const std::string& org, const std::string& team, nlohmann::ordered_json fields);
    // Sets `fields` and bumps the version, as a PUT does.
    void update_project(const std::string& id, const nlohmann::ordered_json& fields);
    void remove_project(const std::string& id);
    // The stored project (without team fields), or null.
    [[nodiscard]] nlohmann::ordered_json project(const std::string& id) const;

private:
    struct Member {
        std::string user_id;
        std::string role;
    };
    struct Team {
        std::string id;
        std::string org;
        std::string slug;
        std::string name;
        nlohmann::ordered_json extra = nlohmann::ordered_json::object();
        std::vector<Member> members;
    };
    struct OrgMember {
        std::string user_id;
        std::string email;
        std::string role;
    };
    struct Project {
        std::string org;
        std::string team;
        nlohmann::ordered_json body;  // "id", "name", … , "version"
    };

    Team* find_team(const std::string& org, const std::string& slug);
    Project* find_project(const std::string& org, const std::string& team, const std::string& id);
    nlohmann::ordered_json team_json(const Team& team) const;
    nlohmann::ordered_json listed(const Project& project, bool with_org) const;
    static nlohmann::ordered_json member_user(const OrgMember& m);
    const OrgMember* org_member(const std::string& org, const std::string& user_id) const;

    Reply list_teams(const RecordedRequest& r);
    Reply create_team(const RecordedRequest& r);
    Reply update_team(const RecordedRequest& r);
    Reply delete_team(const RecordedRequest& r);
    Reply list_members(const RecordedRequest& r);
    Reply add_member(const RecordedRequest& r);
    Reply update_member(const RecordedRequest& r);
    Reply remove_member(const RecordedRequest& r);
    Reply my_projects(const RecordedRequest& r, bool versions_only);
    Reply user_projects();
    Reply create_project(const RecordedRequest& r);
    Reply update_project_route(const RecordedRequest& r);
    Reply reorder(const RecordedRequest& r);
    Reply delete_project(const RecordedRequest& r);

    mutable std::mutex mutex_;
    std::vector<Team> teams_;
    std::map<std::string, std::vector<OrgMember>> org_members_;
    std::vector<Project> projects_;
    int next_id_ = 1;
};

}  // namespace vo::test
