/*
 * Checks the records used to sync personal projects: the push body made from local projects, the
 * matching of pushed projects to the service's copies, the end of paging, and the strict reading
 * of replies. The functions under test work on values in memory, so no client or fake service is
 * needed. Expected bodies are compared as text, and failures by the reader's message without a
 * position.
 */
#include "api/records/projects.hpp"

#include "foundation/text/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::api {
namespace {

// Fills the fields that must not reach the service, such as ids, sort order, sync state and
// timestamps. If one of them leaked into the body, the text comparison in the push test would
// fail.
db::Project local_project(std::string name) {
    db::Project p;
    p.id = "8d0d6c52-5f6f-4b44-9b0e-4a8c2f1f3a11";
    p.remote_id = "srv-1";
    p.name = std::move(name);
    p.organization_slug = "acme";
    p.disabled_package_ids = {"a/b"};
    p.disabled_env_vars = {"X"};
    p.sync_status = db::SyncStatus::Modified;
    p.sort_order = -3;
    // One clock reading for all three, so they are equal.
    p.created_at = p.updated_at = p.last_used = foundation::time::now();
    return p;
}

// "Bare" shows what is left out when unset: description, platform, paths, package list and image
// URLs have no key at all, whereas an unset version is sent as an empty string and the variable
// maps as empty objects.
TEST(PersonalProjectRecords, PushBodyFromLocalProjects) {
    // Nothing local travels; the version, variables, methods and flag always do.
    db::Project bare = local_project("Bare");
    db::Project full = local_project("Full");
    full.description = "d";
    full.houdini_version = "20.5.410";
    full.platform = db::project::Platform::Linux;
    full.houdini_path = "/opt/hfs";
    full.scene_path = "/s";
    full.hip_path = "/s/a.hip";
    full.env_vars = {{"JOB", "/s"}};
    full.env_var_methods = {{"JOB", db::EnvVarMethod::Prepend}};
    full.package_ids = {"a/b@1.0.0"};
    full.banner_url = "https://b";
    full.splash_url = "https://s";
    full.include_default_package = false;

    const ApiProjectBulkSync body{{to_api_project_create(bare), to_api_project_create(full)}};
    EXPECT_EQ(
        to_body(body).dump(),
        R"({"projects":[)"
        R"({"name":"Bare","houdiniVersion":"","envVars":{},"envVarMethods":{},"includeDefaultPackage":true},)"
        R"({"name":"Full","description":"d","houdiniVersion":"20.5.410","platform":"linux","houdiniPath":"/opt/hfs",)"
        R"("scenePath":"/s","hipPath":"/s/a.hip","envVars":{"JOB":"/s"},"envVarMethods":{"JOB":"prepend"},)"
        R"("packageIds":["a/b@1.0.0"],"bannerUrl":"https://b","splashUrl":"https://s","includeDefaultPackage":false}],)"
        R"("replaceAll":false})");
}

// The expected results fit a single pass in push order, where each match claims its copy. A
// project takes its remote id if that copy exists and is free, otherwise the first free copy of
// its name, otherwise nothing. Order therefore matters: a nameless-id project that comes first may
// claim r1 by name, and the project linked to r1 then gets r2.
TEST(PersonalProjectRecords, PushedProjectsMatchByRemoteIdThenFirstUnclaimedName) {
    // Builds reply projects from id and name pairs; the other fields keep their defaults.
    const auto returned = [](std::vector<std::pair<std::string, std::string>> id_names) {
        std::vector<ApiProject> out;
        for (auto& [id, name] : id_names) out.push_back(ApiProject{.id = id, .name = name});
        return out;
    };
    using Matches = std::vector<std::optional<std::string>>;
    // The expected list has one entry per pushed project, in the same order, with nullopt for one
    // that found no copy.
    struct MatchCase {
        std::string_view why;
        std::vector<PushedProject> pushed;
        std::vector<ApiProject> returned;
        Matches want;
    };
    const MatchCase cases[] = {
        {"remote id wins over an earlier name twin", {{"r2", "A"}}, returned({{"r1", "A"}, {"r2", "B"}}), {"r2"}},
        {"two new projects of one name take the copies in reply order",
         {{std::nullopt, "A"}, {std::nullopt, "A"}},
         returned({{"r1", "A"}, {"r2", "A"}}),
         {"r1", "r2"}},
        {"a name match never takes an id another project claimed by remote id",
         {{"r1", "Renamed"}, {std::nullopt, "A"}},
         returned({{"r1", "A"}, {"r2", "A"}}),
         {"r1", "r2"}},
        {"a remote id already claimed by name falls back to the next name",
         {{std::nullopt, "A"}, {"r1", "A"}},
         returned({{"r1", "A"}, {"r2", "A"}}),
         {"r1", "r2"}},
        {"an unknown remote id falls back to the name; no copy leaves it pending",
         {{"gone", "A"}, {std::nullopt, "Z"}},
         returned({{"r1", "A"}}),
         {"r1", std::nullopt}},
        {"more pushed than returned",
         {{std::nullopt, "A"}, {std::nullopt, "A"}},
         returned({{"r1", "A"}}),
         {"r1", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(match_pushed_projects(c.pushed, c.returned), c.want);
    }
}

// When a total is given it decides alone: page 2 of 3 is not the last, and page 3 is, even though
// it is full. A total of 0 makes page 1 the last. Without a total, 100 projects mean another page
// may follow and 99 mean the end.
TEST(PersonalProjectRecords, ListPagesEndAtTotalPagesOrAShortPage) {
    const auto page_of = [](std::size_t n, std::optional<std::int64_t> total_pages) {
        ApiProjectListResponse r;
        // Only the number of entries matters here, so identical copies will do.
        r.projects.resize(n, ApiProject{.id = "x", .name = "x"});
        r.total_pages = total_pages;
        return r;
    };
    EXPECT_TRUE(is_last_project_page(page_of(100, 1), 1));
    EXPECT_FALSE(is_last_project_page(page_of(100, 3), 2));
    EXPECT_TRUE(is_last_project_page(page_of(100, 3), 3));
    EXPECT_TRUE(is_last_project_page(page_of(0, 0), 1));
    EXPECT_FALSE(is_last_project_page(page_of(100, std::nullopt), 1));
    EXPECT_TRUE(is_last_project_page(page_of(99, std::nullopt), 1));
}

// Strict means that required fields must be present with the right type and may not repeat.
// Unknown keys such as userId are still ignored, and a null totalPages reads the same as a missing
// one.
TEST(PersonalProjectRecords, RepliesReadStrictly) {
    auto list = foundation::json::read_text<ApiProjectListResponse>(
        R"({"projects":[{"id":"r1","name":"A","platform":"MACOS","userId":"u"}],"total":1,"page":1,"limit":100,"totalPages":null})");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->projects.at(0).platform, db::project::Platform::Macos);
    EXPECT_EQ(list->total, 1);
    EXPECT_EQ(list->total_pages, std::nullopt);

    struct Failure {
        std::string_view input;
        std::string_view want;
    };
    // The platform is matched without regard to case, as "MACOS" above shows, but "darwin" is no
    // alias for macos and fails the whole list.
    const Failure list_failures[] = {
        {R"({"total":1})", "missing field `projects`"},
        {R"({"projects":[{"id":"r1"}]})", "missing field `name`"},
        {R"({"projects":[],"page":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"projects":[{"id":"r1","name":"A","platform":"darwin"}]})",
         "Invalid platform 'darwin' (expected macos | windows | linux)"},
        {R"({"projects":[],"projects":[]})", "duplicate field `projects`"},
    };
    for (const auto& c : list_failures) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<ApiProjectListResponse>(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }

    auto sync = foundation::json::read_text<ApiProjectSyncResponse>(R"({"projects":[{"id":"r1","name":"A"}]})");
    ASSERT_TRUE(sync);
    // A missing count stays empty rather than turning into 0 or the number of projects.
    EXPECT_EQ(sync->count, std::nullopt);

    auto versions = foundation::json::read_text<ProjectVersionsResponse>(
        R"({"versions":[{"id":"p1","version":0,"updatedAt":"t","x":1},{"id":"p2","version":-4,"updatedAt":"u"}]})");
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->versions.size(), 2u);
    // Negative versions are read as they are; the reader sets no lower bound.
    EXPECT_EQ(versions->versions[1].version, -4);
    // 4294967296 is 2^32, which would become 0 if it were cut down to 32 bits, so it must be
    // refused. A null version is refused here as well.
    const Failure version_failures[] = {
        {R"({})", "missing field `versions`"},
        {R"({"versions":[{"id":"p1","version":1}]})", "missing field `updatedAt`"},
        {R"({"versions":[{"id":"p1","version":null,"updatedAt":"t"}]})", "invalid type: null, expected i32"},
        {R"({"versions":[{"id":"p1","version":4294967296,"updatedAt":"t"}]})",
         "invalid value: integer `4294967296`, expected i32"},
        {R"({"versions":[1]})", "invalid type: integer `1`, expected struct ProjectVersionInfo"},
    };
    for (const auto& c : version_failures) {
        SCOPED_TRACE(c.input);
        auto r = foundation::json::read_text<ProjectVersionsResponse>(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

}  // namespace
}  // namespace vo::api
