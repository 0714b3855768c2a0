// The project records' JSON forms and the enumerations' text rules.

#include "db/project_record.hpp"
#include "db/team_project_record.hpp"
#include "foundation/text/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::db {
namespace {

using Ids = std::vector<std::string>;

// Unset optional fields are written as null and empty containers as {} or [], so no key is ever
// left out. The comparison is on the dumped text, because comparing parsed objects would not
// notice a changed key order.
TEST(ProjectRecord, JsonListsEveryKeyInOrder) {
    Project p;
    p.id = "id";
    p.name = "n";
    p.houdini_version = "20.5";
    // The three times carry none, three and six digits of fraction. Each comes back with as many
    // digits as it had, and the offset +00:00 is written as Z.
    p.created_at = foundation::time::parse_rfc3339("2026-01-02T03:04:05Z").value();
    p.updated_at = foundation::time::parse_rfc3339("2026-01-02T03:04:05.120Z").value();
    p.last_used = foundation::time::parse_rfc3339("2026-01-02T03:04:05.000001+00:00").value();
    EXPECT_EQ(to_json(p).dump(),
              R"({"id":"id","remoteId":null,"name":"n","description":null,"houdiniVersion":"20.5","platform":null,)"
              R"("houdiniPath":null,"scenePath":null,"hipPath":null,"envVars":{},"envVarMethods":{},"packageIds":[],)"
              R"("disabledPackageIds":[],"disabledEnvVars":[],"bannerUrl":null,"splashUrl":null,)"
              R"("organizationSlug":null,"includeDefaultPackage":true,"syncStatus":"local","sortOrder":null,)"
              R"("lastUsed":"2026-01-02T03:04:05.000001Z","createdAt":"2026-01-02T03:04:05Z",)"
              R"("updatedAt":"2026-01-02T03:04:05.120Z"})");

    // Both maps are filled so that the comparison below also covers nested objects.
    p.env_vars = {{"b", "2"}, {"a", "1"}};
    p.env_var_methods = {{"a", EnvVarMethod::Append}};
    const auto sorted = to_sorted_json(p);
    // nlohmann::json keeps object keys sorted, so parsing the ordered dump gives the sorted form
    // to compare with. The content must be the same, and only the order may differ.
    EXPECT_EQ(sorted, nlohmann::json::parse(to_json(p).dump()));
    EXPECT_EQ(sorted.begin().key(), "bannerUrl");
}

TEST(ProjectRecord, SyncStatusTextIsExact) {
    // Matching is case-sensitive: "modified" is accepted, while "Synced" with a capital is refused
    // and quoted back in the message.
    EXPECT_EQ(parse_sync_status("modified").value(), SyncStatus::Modified);
    EXPECT_EQ(parse_sync_status("Synced").error().message, "Invalid sync_status 'Synced'");
}

TEST(ProjectRecord, EffectiveViewsDropWhatIsSwitchedOff) {
    Project p;
    p.env_vars = {{"A", "1"}, {"B", "2"}};
    // "nothing" names no variable of the project and has no effect.
    p.disabled_env_vars = {"B", "nothing"};
    EXPECT_EQ(p.effective_env_vars(), (EnvVars{{"A", "1"}}));

    p.package_ids = {"acme/wave@1.0", "acme/tools@2", "@odd", "acme/x@"};
    p.disabled_package_ids = {"acme/wave", "acme/tools@9"};
    EXPECT_EQ(p.effective_package_ids(), (Ids{"vostrelle/vostrelle", "@odd", "acme/x@"}));
    p.include_default_package = false;
    EXPECT_EQ(p.effective_package_ids(), (Ids{"@odd", "acme/x@"}));

    // Pinned and disabled, the default package is filtered out like any other,
    // then comes back unpinned and first while it is included.
    p.package_ids = {"acme/x@1", "acme/y", "vostrelle/vostrelle@2.0"};
    // The unversioned "acme/x" also removes the pinned "acme/x@1", which leaves "acme/y" alone
    // after the default package.
    p.disabled_package_ids = {"vostrelle/vostrelle", "acme/x"};
    p.include_default_package = true;
    EXPECT_EQ(p.effective_package_ids(), (Ids{"vostrelle/vostrelle", "acme/y"}));
    p.include_default_package = false;
    EXPECT_EQ(p.effective_package_ids(), (Ids{"acme/y"}));
    // Pinned and enabled, it keeps its place and its version.
    p.disabled_package_ids = {};
    p.include_default_package = true;
    EXPECT_EQ(p.effective_package_ids(), (Ids{"acme/x@1", "acme/y", "vostrelle/vostrelle@2.0"}));
}

// The two records differ in what unset means. TeamProject writes null for envVars, packageIds and
// includeDefaultPackage, while SharedProjectCache writes {}, [] and true. The disabled lists are
// [] in both.
TEST(TeamRecords, WriteEveryKey) {
    TeamProject minimal;
    minimal.id = "t";
    minimal.name = "T";
    EXPECT_EQ(to_json(minimal).dump(),
              R"({"id":"t","name":"T","description":null,"teamName":null,"teamSlug":null,"organizationSlug":null,)"
              R"("organizationName":null,"houdiniVersion":null,"platform":null,"houdiniPath":null,"scenePath":null,)"
              R"("hipPath":null,"envVars":null,"envVarMethods":null,"packageIds":null,"disabledPackageIds":[],)"
              R"("disabledEnvVars":[],"bannerUrl":null,"splashUrl":null,"includeDefaultPackage":null,"version":0,)"
              R"("sortOrder":null,"createdAt":null,"updatedAt":null})");

    SharedProjectCache cached;
    cached.id = "t";
    cached.organization_slug = "org";
    cached.name = "T";
    cached.version = 3;
    // These times are plain strings and are written as they stand, so +00:00 stays, unlike in
    // Project, where it turns into Z.
    cached.updated_at = cached.cached_at = "2026-01-01T00:00:00+00:00";
    EXPECT_EQ(to_json(cached).dump(),
              R"({"id":"t","organizationSlug":"org","teamName":null,"teamSlug":null,"name":"T","description":null,)"
              R"("houdiniVersion":null,"platform":null,"houdiniPath":null,"scenePath":null,"hipPath":null,)"
              R"("envVars":{},"envVarMethods":{},"packageIds":[],"disabledPackageIds":[],"disabledEnvVars":[],)"
              R"("bannerUrl":null,"splashUrl":null,"version":3,"packagesSynced":false,"packagesSyncError":null,)"
              R"("updatedAt":"2026-01-01T00:00:00+00:00","cachedAt":"2026-01-01T00:00:00+00:00",)"
              R"("includeDefaultPackage":true,"sortOrder":null})");
}

}  // namespace
}  // namespace vo::db
