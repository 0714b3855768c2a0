/*
 * Plays the team, member and team-project endpoints of the web service from memory, so a test can
 * seed data directly and then watch the program change it over HTTP. The constructor registers the
 * handlers on a FakeWebService, which calls them on its server threads, while the seeding methods
 * run on the test's thread. Both sides work on the same vectors and map under mutex_, and the find
 * helpers expect the caller to hold that lock. Handlers check the body first, then lock, look up
 * the target, change it and build the reply before the lock is released.
 */
#include "support/fake_teams.hpp"

#include <algorithm>

namespace vo::test {

namespace {

using ojson = nlohmann::ordered_json;

// Each "{}" matches one path segment and fills the next capture. Handlers rely on that order:
// captures[0] is the organization, captures[1] the team slug and captures[2] the user or project
// id.
constexpr std::string_view kOrgTeams = "/v1/organizations/{}/teams";
constexpr std::string_view kTeam = "/v1/organizations/{}/teams/{}";
constexpr std::string_view kMembers = "/v1/organizations/{}/teams/{}/members";
constexpr std::string_view kMember = "/v1/organizations/{}/teams/{}/members/{}";
constexpr std::string_view kProjects = "/v1/organizations/{}/teams/{}/projects";
constexpr std::string_view kProject = "/v1/organizations/{}/teams/{}/projects/{}";

// Also used for projects and members: `what` becomes the start of the message, so "project" gives
// "project not found".
Reply team_not_found(std::string_view what) {
    return Reply::json(404,
                       ojson{{"error", {{"code", "NOT_FOUND"}, {"message", std::string(what) + " not found"}}}}.dump());
}

Reply bad_request(std::string_view why) {
    return Reply::json(400, ojson{{"error", {{"code", "BAD_REQUEST"}, {"message", why}}}}.dump());
}

// The request's JSON object body, or nothing when it is not one.
std::optional<ojson> object_body(const RecordedRequest& r) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of
    // throwing inside a server thread. Arrays and bare scalars parse but are refused too, because
    // the handlers look up keys.
    ojson body = ojson::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

}  // namespace

// The registered lambdas keep `this`, so this object has to stay at its address for as long as the
// service may still serve requests.
FakeTeams::FakeTeams(FakeWebService& fake) {
    // Handlers share one signature, so a member pointer is enough to register them. The three
    // listings further down need an extra argument or none and get their own lambdas.
    auto on = [&](std::string method, std::string_view pattern, Reply (FakeTeams::*handler)(const RecordedRequest&)) {
        fake.route(std::move(method), std::string(pattern),
                   [this, handler](const RecordedRequest& r) { return (this->*handler)(r); });
    };
    on("GET", kOrgTeams, &FakeTeams::list_teams);
    on("POST", kOrgTeams, &FakeTeams::create_team);
    on("PUT", kTeam, &FakeTeams::update_team);
    on("DELETE", kTeam, &FakeTeams::delete_team);
    on("GET", kMembers, &FakeTeams::list_members);
    on("POST", kMembers, &FakeTeams::add_member);
    on("PUT", kMember, &FakeTeams::update_member);
    on("DELETE", kMember, &FakeTeams::remove_member);
    on("POST", kProjects, &FakeTeams::create_project);
    on("PUT", kProject, &FakeTeams::update_project_route);
    on("DELETE", kProject, &FakeTeams::delete_project);
    on("POST", "/v1/organizations/{}/teams/{}/projects/reorder", &FakeTeams::reorder);
    fake.route("GET", "/v1/organizations/{}/teams/my-projects",
               [this](const RecordedRequest& r) { return my_projects(r, false); });
    fake.route("GET", "/v1/organizations/{}/teams/my-projects/versions",
               [this](const RecordedRequest& r) { return my_projects(r, true); });
    // FakeWebService registers an empty listing for this path in its constructor. Routes are
    // searched newest first, so this one takes over.
    fake.route("GET", "/v1/user/team-projects", [this](const RecordedRequest&) { return user_projects(); });
}

// Teams and projects draw their numbers from the same counter: a first team gets "team-1" and a
// project added after it "tp2".
void FakeTeams::add_team(const std::string& org, const std::string& slug, const std::string& name) {
    std::lock_guard lock(mutex_);
    teams_.push_back(Team{"team-" + std::to_string(next_id_++), org, slug, name, ojson::object(), {}});
}

void FakeTeams::add_org_member(const std::string& org, const std::string& user_id, const std::string& email,
                               const std::string& org_role) {
    std::lock_guard lock(mutex_);
    org_members_[org].push_back(OrgMember{user_id, email, org_role});
}

// The fields are copied over the generated id, so they must not contain "id", or the returned id
// would no longer find the project. The version is written last and therefore starts at 1 whatever
// the fields say.
std::string FakeTeams::add_project(const std::string& org, const std::string& team, ojson fields) {
    std::lock_guard lock(mutex_);
    std::string id = "tp" + std::to_string(next_id_++);
    ojson body{{"id", id}};
    for (auto& [k, v] : fields.items()) body[k] = v;
    body["version"] = 1;
    projects_.push_back(Project{org, team, std::move(body)});
    return id;
}

// The bump comes after the fields are copied, so a "version" among them becomes the base: passing
// 5 stores 6. It has to be a number for that reason. An unknown id changes nothing.
void FakeTeams::update_project(const std::string& id, const ojson& fields) {
    std::lock_guard lock(mutex_);
    for (auto& p : projects_) {
        if (p.body["id"] != id) continue;
        for (const auto& [k, v] : fields.items()) p.body[k] = v;
        p.body["version"] = p.body["version"].get<int>() + 1;
    }
}

void FakeTeams::remove_project(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(projects_, [&](const Project& p) { return p.body["id"] == id; });
}

// Returns a copy, so the caller can inspect it without the lock. The nullptr at the end converts
// to a JSON null.
ojson FakeTeams::project(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : projects_)
        if (p.body["id"] == id) return p.body;
    return nullptr;
}

// The pointer refers into teams_ and is good only while mutex_ is held and no team is added or
// erased.
FakeTeams::Team* FakeTeams::find_team(const std::string& org, const std::string& slug) {
    for (auto& t : teams_)
        if (t.org == org && t.slug == slug) return &t;
    return nullptr;
}

// Organization and team must match as well as the id, so a project addressed through another
// team's URL counts as not found. The pointer has the same limits as the one from find_team.
FakeTeams::Project* FakeTeams::find_project(const std::string& org, const std::string& team, const std::string& id) {
    for (auto& p : projects_)
        if (p.org == org && p.team == team && p.body["id"] == id) return &p;
    return nullptr;
}

// Uses find rather than operator[], which would insert an empty entry for an unknown organization
// and is not available on a const map.
const FakeTeams::OrgMember* FakeTeams::org_member(const std::string& org, const std::string& user_id) const {
    auto it = org_members_.find(org);
    if (it == org_members_.end()) return nullptr;
    for (const auto& m : it->second)
        if (m.user_id == user_id) return &m;
    return nullptr;
}

ojson FakeTeams::member_user(const OrgMember& m) { return ojson{{"id", m.user_id}, {"email", m.email}}; }

// The optional keys in `extra` are merged after the fixed ones, and the member count is computed
// at each call, so it follows additions and removals without being stored.
ojson FakeTeams::team_json(const Team& team) const {
    ojson out{{"id", team.id}, {"name", team.name}, {"slug", team.slug}};
    for (const auto& [k, v] : team.extra.items()) out[k] = v;
    out["memberCount"] = team.members.size();
    return out;
}

// Works on a copy, which keeps the team fields out of the stored body. They are looked up at
// listing time, so a renamed team shows its new name. A project whose team has been deleted is
// listed without them.
ojson FakeTeams::listed(const Project& project, bool with_org) const {
    ojson out = project.body;
    for (const auto& t : teams_) {
        if (t.org != project.org || t.slug != project.team) continue;
        out["teamName"] = t.name;
        out["teamSlug"] = t.slug;
    }
    if (with_org) {
        // No display name is kept for organizations, so the slug serves as both.
        out["organizationSlug"] = project.org;
        out["organizationName"] = project.org;
    }
    return out;
}

Reply FakeTeams::list_teams(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    ojson teams = ojson::array();
    for (const auto& t : teams_)
        if (t.org == r.captures[0]) teams.push_back(team_json(t));
    return Reply::json(200, ojson{{"teams", teams}}.dump());
}

Reply FakeTeams::create_team(const RecordedRequest& r) {
    auto body = object_body(r);
    if (!body || !body->contains("name")) return bad_request("name required");
    std::lock_guard lock(mutex_);
    std::string name = (*body)["name"];
    std::string slug = name;
    // Derives the slug from the name: "FX Team" becomes "fx-team".
    std::transform(slug.begin(), slug.end(), slug.begin(),
                   [](char c) { return c == ' ' ? '-' : static_cast<char>(std::tolower(c)); });
    Team team{"team-" + std::to_string(next_id_++), r.captures[0], slug, name, ojson::object(), {}};
    for (const char* key : {"description", "isPrivate"})
        if (body->contains(key)) team.extra[key] = (*body)[key];
    teams_.push_back(team);
    return Reply::json(201, team_json(team).dump());
}

// A new name leaves the slug alone, so the URL the client already uses still finds the team.
Reply FakeTeams::update_team(const RecordedRequest& r) {
    auto body = object_body(r);
    if (!body) return bad_request("object expected");
    std::lock_guard lock(mutex_);
    Team* team = find_team(r.captures[0], r.captures[1]);
    if (team == nullptr) return team_not_found("team");
    if (body->contains("name")) team->name = (*body)["name"];
    for (const char* key : {"description", "isPrivate"})
        if (body->contains(key)) team->extra[key] = (*body)[key];
    return Reply::json(200, team_json(*team).dump());
}

// The size before and after tells whether anything matched. Projects of the team stay in
// projects_.
Reply FakeTeams::delete_team(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    const auto before = teams_.size();
    std::erase_if(teams_, [&](const Team& t) { return t.org == r.captures[0] && t.slug == r.captures[1]; });
    return teams_.size() == before ? team_not_found("team") : Reply::text(204, "");
}

Reply FakeTeams::list_members(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    Team* team = find_team(r.captures[0], r.captures[1]);
    if (team == nullptr) return team_not_found("team");
    ojson members = ojson::array();
    ojson available = ojson::array();
    for (const auto& m : team->members) {
        // A member without an organization record is still listed, with just the id as its user.
        const OrgMember* om = org_member(team->org, m.user_id);
        members.push_back(ojson{{"user", om ? member_user(*om) : ojson{{"id", m.user_id}}}, {"role", m.role}});
    }
    // The whole query string is compared, so a further parameter would leave "available" empty.
    // The key itself is present in either case.
    if (r.query == "include=available") {
        for (const auto& om : org_members_[team->org]) {
            const bool in_team = std::any_of(team->members.begin(), team->members.end(),
                                             [&](const Member& m) { return m.user_id == om.user_id; });
            if (!in_team) available.push_back(ojson{{"user", member_user(om)}, {"organizationRole", om.role}});
        }
    }
    return Reply::json(200, ojson{{"members", members}, {"available", available}}.dump());
}

Reply FakeTeams::add_member(const RecordedRequest& r) {
    auto body = object_body(r);
    if (!body || !body->contains("userId") || !body->contains("role")) return bad_request("userId and role required");
    std::lock_guard lock(mutex_);
    Team* team = find_team(r.captures[0], r.captures[1]);
    if (team == nullptr) return team_not_found("team");
    const std::string user_id = (*body)["userId"];
    // A user has to belong to the organization before joining one of its teams, so tests call
    // add_org_member first.
    const OrgMember* om = org_member(team->org, user_id);
    if (om == nullptr) return team_not_found("organization member");
    team->members.push_back(Member{user_id, (*body)["role"]});
    return Reply::json(
        201,
        ojson{{"user", member_user(*om)}, {"role", (*body)["role"]}, {"joinedAt", "2026-01-01T00:00:00.000Z"}}.dump());
}

Reply FakeTeams::update_member(const RecordedRequest& r) {
    auto body = object_body(r);
    if (!body || !body->contains("role")) return bad_request("role required");
    std::lock_guard lock(mutex_);
    Team* team = find_team(r.captures[0], r.captures[1]);
    if (team == nullptr) return team_not_found("team");
    for (auto& m : team->members)
        if (m.user_id == r.captures[2]) {
            m.role = (*body)["role"];
            return Reply::text(204, "");
        }
    return team_not_found("member");
}

Reply FakeTeams::remove_member(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    Team* team = find_team(r.captures[0], r.captures[1]);
    if (team == nullptr) return team_not_found("team");
    const auto before = team->members.size();
    std::erase_if(team->members, [&](const Member& m) { return m.user_id == r.captures[2]; });
    return team->members.size() == before ? team_not_found("member") : Reply::text(204, "");
}

// Both variants list projects in stored order. A "sortOrder" set by reorder is reported but does
// not rearrange the list.
Reply FakeTeams::my_projects(const RecordedRequest& r, bool versions_only) {
    std::lock_guard lock(mutex_);
    ojson list = ojson::array();
    for (const auto& p : projects_) {
        if (p.org != r.captures[0]) continue;
        if (versions_only)
            list.push_back(
                ojson{{"id", p.body["id"]}, {"version", p.body["version"]}, {"updatedAt", "2026-01-01T00:00:00.000Z"}});
        else list.push_back(listed(p, false));
    }
    return Reply::json(200, ojson{{versions_only ? "versions" : "projects", list}}.dump());
}

Reply FakeTeams::user_projects() {
    std::lock_guard lock(mutex_);
    ojson list = ojson::array();
    for (const auto& p : projects_) list.push_back(listed(p, true));
    return Reply::json(200, ojson{{"projects", list}}.dump());
}

Reply FakeTeams::create_project(const RecordedRequest& r) {
    auto body = object_body(r);
    if (!body || !body->contains("name")) return bad_request("name required");
    std::lock_guard lock(mutex_);
    // The team is checked before an id is drawn, so a refused request does not use up a number.
    if (find_team(r.captures[0], r.captures[1]) == nullptr) return team_not_found("team");
    ojson stored{{"id", "tp" + std::to_string(next_id_++)}};
    for (const auto& [k, v] : body->items()) stored[k] = v;
    // Written after the client's keys, so a new project starts at version 1 even if the body names
    // another.
    stored["version"] = 1;
    projects_.push_back(Project{r.captures[0], r.captures[1], stored});
    return Reply::json(201, stored.dump());
}

// Merges keys instead of replacing the body: keys the request leaves out keep their values. The
// version rises by one even when nothing differs.
Reply FakeTeams::update_project_route(const RecordedRequest& r) {
    auto body = object_body(r);
    if (!body) return bad_request("object expected");
    std::lock_guard lock(mutex_);
    Project* p = find_project(r.captures[0], r.captures[1], r.captures[2]);
    if (p == nullptr) return team_not_found("project");
    for (const auto& [k, v] : body->items()) p->body[k] = v;
    p->body["version"] = p->body["version"].get<int>() + 1;
    return Reply::json(200, p->body.dump());
}

Reply FakeTeams::reorder(const RecordedRequest& r) {
    auto body = object_body(r);
    if (!body || !body->contains("projectIds")) return bad_request("projectIds required");
    std::lock_guard lock(mutex_);
    // An unknown id still takes up a position: for ["tp1", "nope", "tp2"], tp1 gets 0 and tp2 gets
    // 2. Versions are not bumped here.
    int position = 0;
    for (const auto& id : (*body)["projectIds"])
        if (Project* p = find_project(r.captures[0], r.captures[1], id.get<std::string>()))
            p->body["sortOrder"] = position++;
        else ++position;
    return Reply::json(200, R"({"ok":true})");
}

Reply FakeTeams::delete_project(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    Project* p = find_project(r.captures[0], r.captures[1], r.captures[2]);
    if (p == nullptr) return team_not_found("project");
    // Comparing addresses removes exactly the entry that find_project returned. After this, p must
    // not be used.
    std::erase_if(projects_, [&](const Project& q) { return &q == p; });
    return Reply::text(204, "");
}

}  // namespace vo::test
