/*
 * Checks how package specs are judged against the builds a registry lists, first on hand-made
 * lists and then through a whole verification. The classifier turns one spec and its builds into
 * an issue or nothing. The verification skips blank specs, repeats and the project's own
 * file-system packages, asks the registry about the rest and returns two lists: issues, and specs
 * it could not check. Keeping these apart matters, because an unreachable registry must not make a
 * package look missing.
 */
#include "commands/launch/headless/verify.hpp"

#include "db/db.hpp"
#include "db/package_links.hpp"
#include "foundation/json/json_writer.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::commands::launch::headless {
namespace {

using ::quarn::core::RegistryEntry;
using K = PackageIssueKind;

// The name is the same for every build, even where a case asks for another package: the slug in an
// issue comes from the spec, not from the entries.
RegistryEntry build(std::string vers, bool yanked = false) {
    RegistryEntry e;
    e.name = "acme/tools";
    e.vers = std::move(vers);
    e.yanked = yanked;
    return e;
}

TEST(PackageVerify, ClassifiesASpecAgainstItsBuilds) {
    // The version suggested from this list is 1.1.0: 2.0.0 is yanked, and "1.2" is passed over
    // although one of its two entries is not.
    const std::vector<RegistryEntry> mixed{build("2.0.0", true), build("1.1.0"), build("1.0.0", true),
                                           build("1.2", true),   build("1.2"),   build("0.9.0")};
    // With nothing left to install, a bare spec has no usable version, while a pinned one is still
    // reported as yanked, with no replacement to suggest.
    const std::vector<RegistryEntry> all_yanked{build("1.0.0", true), build("0.9.0", true)};
    // The builds are held by pointer so that the cases can share the two lists above; an empty
    // `want` means the spec can be installed.
    struct Case {
        std::string spec;
        const std::vector<RegistryEntry>* builds;
        std::optional<PackageIssue> want;
    };
    // "latest" is judged like a missing pin but stays in the issue as the pinned version. A real
    // pin is matched as text, so "1.2.0" does not find "1.2". For "a@b@2" the last "@" splits off
    // version 2 and leaves the slug "a@b".
    const Case cases[] = {
        {"acme/tools", &mixed, std::nullopt},
        {"acme/tools@1.1.0", &mixed, std::nullopt},
        {"acme/tools@1.0.0", &mixed,
         PackageIssue{"acme/tools@1.0.0", "acme/tools", "1.0.0", K::VersionYanked, "1.1.0"}},
        // Yanked first, then listed again unyanked: still installable.
        {"acme/tools@1.2", &mixed, std::nullopt},
        // Versions compare byte for byte.
        {"acme/tools@1.2.0", &mixed,
         PackageIssue{"acme/tools@1.2.0", "acme/tools", "1.2.0", K::VersionUnavailable, "1.1.0"}},
        {"acme/tools", &all_yanked,
         PackageIssue{"acme/tools", "acme/tools", std::nullopt, K::NoUsableVersion, std::nullopt}},
        {"acme/tools@latest", &mixed, std::nullopt},
        {"acme/tools@latest", &all_yanked,
         PackageIssue{"acme/tools@latest", "acme/tools", "latest", K::NoUsableVersion, std::nullopt}},
        {"acme/tools@1.0.0", &all_yanked,
         PackageIssue{"acme/tools@1.0.0", "acme/tools", "1.0.0", K::VersionYanked, std::nullopt}},
        // Split as the project's manifest splits it: at the last "@" only when
        // that is neither the first nor the last character, nothing trimmed.
        {"acme/tools@", &all_yanked,
         PackageIssue{"acme/tools@", "acme/tools@", std::nullopt, K::NoUsableVersion, std::nullopt}},
        {"@1.0", &all_yanked, PackageIssue{"@1.0", "@1.0", std::nullopt, K::NoUsableVersion, std::nullopt}},
        {"a@b@2", &mixed, PackageIssue{"a@b@2", "a@b", "2", K::VersionUnavailable, "1.1.0"}},
        {" acme/x @1", &mixed, PackageIssue{" acme/x @1", " acme/x ", "1", K::VersionUnavailable, "1.1.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(classify(c.spec, *c.builds), c.want);
    }
}

TEST(PackageVerify, IssuesAreWrittenWithEveryKeyAndTheKindsText) {
    const PackageIssue issue{"acme/gone", "acme/gone", std::nullopt, K::PackageUnavailable, std::nullopt};
    // Empty optionals must appear as null rather than be left out, so a reader can count on all
    // five keys.
    EXPECT_EQ(foundation::json::write_value(issue),
              nlohmann::json::parse(R"({"spec": "acme/gone", "slug": "acme/gone", "pinnedVersion": null,
                                        "kind": "packageUnavailable", "latestVersion": null})"));
}

// The fake registry is built on the web service, so the service has to be declared before it.
class VerifyAgainstRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db::initialize_db().has_value());
        // With 1.0.0 yanked and 1.1.0 usable, a pin to the first yields an issue that suggests the
        // second.
        registry.publish({.name = "acme/tools", .vers = "1.0.0", .yanked = true});
        registry.publish({.name = "acme/tools", .vers = "1.1.0"});
    }
    test::TempHome home;
    test::FakeWebService web;
    test::FakeRegistry registry{web};
};

TEST_F(VerifyAgainstRegistry, ReportsYankedAndMissingPackagesOnceEach) {
    auto conn = db::open_connection();
    // Neither this package nor the local one below is published. They stay out of the report
    // solely because they are registered for p-1.
    ASSERT_TRUE(conn && db::dev_packages::db_add_dev_package(*conn, "acme/dev", "/work/dev", "p-1"));
    ASSERT_TRUE(conn && db::local_packages::db_add_local_package(*conn, "acme/local", "/work/local", "p-1"));
    // Nine specs lead to three issues. The repeated pin is reported once, the blank is dropped,
    // and "acme/local@3" is matched to its local package despite the version.
    const std::vector<std::string> specs{
        "acme/tools@1.0.0", "acme/gone@2.0.0", "acme/tools@1.1.0", "acme/tools@1.0.0", "   ",
        "acme/dev",         "acme/local@3",    "acme/tools",       "acme/tools@"};

    auto report = verify_project_packages(specs, "p-1");
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // Issues come in the order in which their specs first appear.
    EXPECT_EQ(report->issues, (std::vector<PackageIssue>{
                                  {"acme/tools@1.0.0", "acme/tools", "1.0.0", K::VersionYanked, "1.1.0"},
                                  {"acme/gone@2.0.0", "acme/gone", "2.0.0", K::PackageUnavailable, std::nullopt},
                                  // A name of its own, which no registry knows, as the manifest takes it.
                                  {"acme/tools@", "acme/tools@", std::nullopt, K::PackageUnavailable, std::nullopt}}));
    EXPECT_TRUE(report->unchecked.empty());

    // Without the project, its file-system packages are checked like any other.
    auto created = verify_project_packages({"acme/dev"}, std::nullopt);
    // The row for acme/dev is still in the database, but it belongs to p-1, and without a project
    // id it exempts nothing.
    ASSERT_TRUE(created.has_value()) << created.error().message;
    ASSERT_EQ(created->issues.size(), 1u);
    EXPECT_EQ(created->issues[0].kind, K::PackageUnavailable);
}

TEST(PackageVerifyOffline, AnUnreachableRegistryLeavesSpecsUncheckedNotPruned) {
    test::TempHome home;
    ASSERT_TRUE(db::initialize_db().has_value());
    // This object must outlive the first verification, which relies on its port refusing
    // connections.
    const test::RefusingLoopbackPort closed;
    home.set_env("VO_API_BASE_URL", "http://127.0.0.1:" + std::to_string(closed.port()));

    auto report = verify_project_packages({"acme/tools@1.0.0", "acme/gone"}, std::nullopt);
    // An unreachable registry is no error for the call as a whole: it succeeds and hands back both
    // specs as unchecked, in their given order.
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_TRUE(report->issues.empty());
    EXPECT_EQ(report->unchecked, (std::vector<std::string>{"acme/tools@1.0.0", "acme/gone"}));

    // Nothing to check asks no registry, whatever the configuration.
    home.write(".quarn/config.toml", "registries = 7\n");
    // Both specs are blank, so nothing is left to look up and the result is a success with two
    // empty lists.
    auto empty = verify_project_packages({"", "  "}, std::nullopt);
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->issues.empty() && empty->unchecked.empty());
}

}  // namespace
}  // namespace vo::commands::launch::headless
