/*
 * Checks the package commands that the window calls: listing, removing, opening, searching,
 * listing versions and checking Houdini compatibility. Local commands work on a temp store filled
 * by the fixture, and registry commands talk to a test web server whose replies the tests publish
 * or route. Errors are compared as code and message together, since the window acts on both. Two
 * tests take their rows from JSON fixtures shared with the window's own tests, so a change to such
 * a table affects both sides.
 */
#include "commands/quarn/packages.hpp"
#include "commands/table/folder_opener.hpp"
#include "quarn_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace q = vo::commands::quarn;
using vo::model::ErrorCode;
using vo::test::write_file;

std::string command_error(const vo::model::AppError& e) {
    return fmt::format("{}: {}", vo::model::to_string(e.code), e.message);
}

// Puts a recorder in place of the folder opener, so the paths a command would open land in
// `opened` and nothing appears on screen. The context only points to `state`, so tests that add to
// the state are seen through the same `ctx`.
class PackageCommands : public vo::test::QuarnTest {
protected:
    vo::commands::table::ManagedState state;
    vo::commands::table::Context ctx{nullptr, &state};
    std::vector<std::string> opened;

    void SetUp() override {
        QuarnTest::SetUp();
        state.manage(std::make_shared<vo::commands::table::FolderOpener>(
            vo::commands::table::FolderOpener{[this](const std::string& path) {
                opened.push_back(path);
                return std::expected<void, std::string>{};
            }}));
    }
};

TEST_F(PackageCommands, ListsInstalledPackagesAsTheUiSeesThem) {
    auto empty = q::quarn_list_packages();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    install("acme/tools", "1.0.0",
            "description = \"Tools\"\nauthors = [\"Ann\", \"Bob\"]\n[compat]\nhoudini = \">=20.5, <21\"\n");
    install("acme/tools", "2.0.0");
    auto listed = q::quarn_list_packages();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Sorted here so that the checks do not depend on the order in which the store folder is read.
    std::sort(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.version < b.version; });
    // The list shows the slug without its creator, only the first of the two authors, and the
    // lower bound of the Houdini range: ">=20.5, <21" becomes "20.5".
    EXPECT_EQ((*listed)[0],
              (q::QuarnPackage{"tools", "1.0.0", "Tools", "Ann", "local", true, "20.5", std::nullopt, std::nullopt}));
    EXPECT_EQ((*listed)[1], (q::QuarnPackage{"tools", "2.0.0", std::nullopt, std::nullopt, "local", true, std::nullopt,
                                             std::nullopt, std::nullopt}));
}

TEST_F(PackageCommands, RemovesOnlyAPlainInstallInsideTheStore) {
    install("acme/tools", "1.0.0");
    // Something outside the store that a crafted name would reach.
    write_file(home.home() / ".quarn" / "victim@1" / "keep", "x");
    // A folder in the store that is not a name@version install; removing a package must leave it
    // alone.
    write_file(store_dir() / "_dev" / "keep", "x");
    struct Case {
        std::string name;
        std::string version;
        std::string want;
    };
    // There are two kinds of refusal. A name or version that could lead out of its folder is
    // refused outright: "../victim" with "1" would join to "../victim@1", one level above the
    // store. Input that is harmless but matches no install is "not found", and that includes
    // "acme/tools" at 1.0.0, although that package is installed under its slug.
    const Case cases[] = {
        {"tools", "9.9.9", "package_error: Failed to remove package: Package not found: tools@9.9.9"},
        {"../victim", "1",
         "package_error: Failed to remove package: Refusing package \"../victim\" version \"1\": "
         "each must be one safe path component"},
        {"..", "x",
         "package_error: Failed to remove package: Refusing package \"..\" version \"x\": each must be "
         "one safe path component"},
        {"tools", "1.0.0/../../../victim@1",
         "package_error: Failed to remove package: Refusing package \"tools\" version \"1.0.0/../../../victim@1\": "
         "each must be one safe path component"},
        // A "creator/slug" name is taken whole: no install folder has it.
        {"acme/tools", "1.9.0", "package_error: Failed to remove package: Package not found: acme/tools@1.9.0"},
        {"acme/tools", "1.0.0", "package_error: Failed to remove package: Package not found: acme/tools@1.0.0"},
        {"tools/", "1.0.0",
         "package_error: Failed to remove package: Refusing package \"tools/\" version \"1.0.0\": each must be "
         "one safe path component"},
        {"/tools", "1.0.0",
         "package_error: Failed to remove package: Refusing package \"/tools\" version \"1.0.0\": each must be "
         "one safe path component"},
        {"acme/../victim", "1",
         "package_error: Failed to remove package: Refusing package \"acme/../victim\" version \"1\": each must "
         "be one safe path component"},
        {"acme/tools", "../../victim@1",
         "package_error: Failed to remove package: Refusing package \"acme/tools\" version \"../../victim@1\": "
         "each must be one safe path component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "@" + c.version);
        auto removed = q::quarn_remove_package(nullptr, c.name, c.version);
        ASSERT_FALSE(removed);
        EXPECT_EQ(command_error(removed.error()), c.want);
    }
    // Checked after all the refusals, so that an error which had already deleted something would
    // still be caught.
    EXPECT_TRUE(fs::exists(home.home() / ".quarn" / "victim@1" / "keep"));
    EXPECT_TRUE(fs::exists(store_dir() / "tools@1.0.0" / "quarn.toml"));

    ASSERT_TRUE(q::quarn_remove_package(nullptr, "tools", "1.0.0"));
    EXPECT_FALSE(fs::exists(store_dir() / "tools@1.0.0"));
    EXPECT_TRUE(fs::exists(store_dir() / "_dev" / "keep"));
}

// Opening accepts the full path as well as the slug, unlike removal, which knows only the slug.
TEST_F(PackageCommands, OpensTheStoreFolderOfAPathOrASlug) {
    install("acme/tools", "1.0.0");
    ASSERT_TRUE(q::quarn_open_package_install_dir(ctx, "acme/tools", "1.0.0"));
    ASSERT_TRUE(q::quarn_open_package_install_dir(ctx, "tools", "1.0.0"));
    const auto folder = (store_dir() / "tools@1.0.0").string();
    EXPECT_EQ(opened, (std::vector<std::string>{folder, folder}));

    // A version that climbs out of the store gets the same "not installed" answer as one that is
    // absent, and neither reaches the opener.
    for (const auto& version : {std::string("2.0.0"), std::string("../../..")}) {
        auto missing = q::quarn_open_package_install_dir(ctx, "acme/tools", version);
        ASSERT_FALSE(missing);
        EXPECT_EQ(command_error(missing.error()), "package_error: Package acme/tools@" + version + " is not installed");
    }
    EXPECT_EQ(opened.size(), 2u);

    state.manage(std::make_shared<vo::commands::table::FolderOpener>());  // already managed: the recorder stays
    // A state keeps the first opener it is given, so a failing opener needs a state of its own.
    vo::commands::table::ManagedState failing_state;
    failing_state.manage(std::make_shared<vo::commands::table::FolderOpener>(vo::commands::table::FolderOpener{
        [](const std::string&) { return std::expected<void, std::string>(std::unexpected("no")); }}));
    vo::commands::table::Context failing{nullptr, &failing_state};
    auto refused = q::quarn_open_package_install_dir(failing, "tools", "1.0.0");
    ASSERT_FALSE(refused);
    // The opener's own text, here "no", is added after the path.
    EXPECT_EQ(command_error(refused.error()), "filesystem_error: Failed to open path '" + folder + "': no");
}

TEST_F(PackageCommands, SearchSkipsAnUnreachableRegistryButNotABrokenOne) {
    // This build is yanked and search still returns it, unlike the version list, which drops
    // yanked builds.
    product.publish({.name = "acme/tools", .vers = "1.0.0", .description = "Wave tools", .yanked = true});
    product.publish({.name = "acme/tools", .vers = "1.1.0", .platform = "linux-x86_64"});
    // Port 9 on loopback: nothing listens there.
    write_file(home.home() / ".quarn" / "config.toml",
               "[[registries]]\nname = \"dead\"\nurl = \"http://127.0.0.1:9/r\"\ntype = \"api\"\n");
    auto found = q::quarn_search_packages(" tools");
    ASSERT_TRUE(found) << command_error(found.error());
    // The query is sent as typed, leading space included.
    const auto asked = web.requests("GET", "/v1/registry/packages");
    // Counted before the second search, which would add another request.
    ASSERT_EQ(asked.size(), 1u);
    // A space in a query may be encoded as %20 or as a plus sign, and either is accepted.
    EXPECT_TRUE(asked[0].query == "q=%20tools" || asked[0].query == "q=+tools") << asked[0].query;
    found = q::quarn_search_packages("tools");
    ASSERT_TRUE(found) << command_error(found.error());
    ASSERT_EQ(found->size(), 2u);
    // Search results keep the full creator/slug name, where the installed list shows the slug
    // alone.
    EXPECT_EQ((*found)[0], (q::QuarnPackage{"acme/tools", "1.0.0", "Wave tools", std::nullopt, "registry", false,
                                            std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ((*found)[1].platform, "linux-x86_64");

    // Spaces alone count as empty, although the leading space of a real query is sent on.
    auto blank = q::quarn_search_packages("   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(command_error(blank.error()), "validation_error: Query must not be empty");

    // A registry that answers with status 200 but the wrong JSON shape fails the whole search.
    // Skipping it like the dead one would pass off an incomplete result as a full one.
    web.enqueue("GET", "/v1/registry/packages", vo::test::Reply::json(200, "{\"nope\":1}"));
    auto broken = q::quarn_search_packages("tools");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(command_error(broken.error()).starts_with("package_error: Registry search failed: "))
        << command_error(broken.error());
}

// Of 2.0.0, 1.0.0 and 1.5.0 only the yanked 1.0.0 is left out.
TEST_F(PackageCommands, ListsPublishedVersionsWithoutYankedBuilds) {
    product.publish({.name = "acme/tools", .vers = "2.0.0"});
    product.publish({.name = "acme/tools", .vers = "1.0.0", .yanked = true});
    product.publish({.name = "acme/tools", .vers = "1.5.0"});
    auto versions = q::quarn_get_package_versions("acme/tools");
    ASSERT_TRUE(versions);
    std::vector<std::string> texts;
    for (const auto& v : *versions) texts.push_back(v.version);
    EXPECT_EQ(texts, (std::vector<std::string>{"2.0.0", "1.5.0"}));

    auto unknown = q::quarn_get_package_versions("acme/ghost");
    ASSERT_FALSE(unknown);
    // Only the start is compared, because the registry client's own error text follows.
    EXPECT_TRUE(command_error(unknown.error()).starts_with("package_error: Failed to query registry: "));
    EXPECT_EQ(command_error(q::quarn_get_package_versions(" ").error()),
              "validation_error: Package name must not be empty");
}

// The window tells "not found" from every other refusal by these answers (ui/src/lib/packageUse.test.ts
// reads the same table).
TEST_F(PackageCommands, AnswersAboutAPackageAsTheWindowReadsThem) {
    std::ifstream in(fs::path(VO_SOURCE_DIR) / "tests/fixtures/registry_answers.json");
    ASSERT_TRUE(in);
    const auto table = nlohmann::json::parse(in);
    // With an empty table the loop would check nothing and the test would still pass.
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        SCOPED_TRACE(c.at("what").get<std::string>());
        // The registry field takes three forms: a number is an HTTP status sent with an empty
        // object, "not found" adds no route and leaves the answer to the test registry, and other
        // text is the body of a 200 reply.
        const auto& registry = c.at("registry");
        if (registry.is_number()) {
            // Copied into a local and captured by value, because the handler runs later, when the
            // command below makes its request and this block has ended.
            const auto status = registry.get<int>();
            web.route(
                "GET", "/v1/registry/packages/{}/{}",
                [status](const vo::test::RecordedRequest&) { return vo::test::Reply::json(status, "{}"); },
                vo::test::Auth::None);
        } else if (registry != "not found") {
            web.route(
                "GET", "/v1/registry/packages/{}/{}",
                [body = registry.get<std::string>()](const vo::test::RecordedRequest&) {
                    return vo::test::Reply::json(200, body);
                },
                vo::test::Auth::None);
        }
        // A copy, since the placeholder is replaced in it. The fixture cannot know the test
        // registry's address, so it writes {registry} where the message names it.
        std::string message = c.at("message");
        if (const auto at = message.find("{registry}"); at != std::string::npos)
            message.replace(at, std::string_view("{registry}").size(), product.url());
        const auto answer = q::quarn_get_package_versions(c.at("asked").get<std::string>());
        ASSERT_FALSE(answer);
        EXPECT_EQ(command_error(answer.error()), fmt::format("{}: {}", c.at("code").get<std::string>(), message));
    }
}

TEST_F(PackageCommands, ChecksAPublishedVersionAgainstAHoudiniVersion) {
    // Published as raw JSON so that the record can carry houdini_compat.
    product.publish_json("acme/tools", "1.0.0",
                         R"({"name":"acme/tools","vers":"1.0.0","dl":"https://x/a.zip","houdini_compat":"20.5"})");
    product.publish({.name = "acme/tools", .vers = "2.0.0"});
    using R = q::CompatibilityResult;
    // A two-part constraint covers every build of that release, so 20.5 accepts 20.5.332 but
    // refuses 21.0 and gives a reason.
    EXPECT_EQ(*q::quarn_check_compatibility("acme/tools", "1.0.0", "20.5.332"), (R{true, std::nullopt, "20.5"}));
    EXPECT_EQ(*q::quarn_check_compatibility("acme/tools", "1.0.0", "21.0"),
              (R{false, "Package requires Houdini 20.5", "20.5"}));
    // A package that states no Houdini version fits them all, and has neither a reason nor a
    // constraint to show.
    EXPECT_EQ(*q::quarn_check_compatibility("acme/tools", "2.0.0", "19.0"), (R{true, std::nullopt, std::nullopt}));
    // An unpublished version is an error and not a "false" answer, so the caller can tell unknown
    // from incompatible.
    EXPECT_EQ(command_error(q::quarn_check_compatibility("acme/tools", "3.0.0", "20.5").error()),
              "package_error: Package not found in registry");
    EXPECT_EQ(command_error(q::quarn_check_compatibility("acme/tools", "1.0.0", " ").error()),
              "validation_error: Invalid arguments for compatibility check");
}

// The window decides which build a spec pins by the same table (ui/src/lib/houdiniRange.test.ts).
TEST(HoudiniCompatibility, VersionInRange) {
    std::ifstream in(fs::path(VO_SOURCE_DIR) / "tests/fixtures/houdini_ranges.json");
    ASSERT_TRUE(in);
    const auto table = nlohmann::json::parse(in);
    ASSERT_FALSE(table.at("cases").empty());
    // A row holds the Houdini version, the range and the expected answer, in that order.
    for (const auto& c : table.at("cases")) {
        const auto houdini = c.at(0).get<std::string>();
        const auto range = c.at(1).get<std::string>();
        SCOPED_TRACE(fmt::format("{} in '{}'", houdini, range));
        EXPECT_EQ(q::check_version_in_range(houdini, range), c.at(2).get<bool>());
    }
    // Normalizing drops the space after the operator and pads the version with zeros to three
    // parts, so ">= 20" becomes ">=20.0.0".
    EXPECT_EQ(q::normalize_constraint(">= 20"), ">=20.0.0");
    EXPECT_EQ(q::normalize_constraint("<21"), "<21.0.0");
    // The wildcard gets no special treatment here: it counts as one part and is padded like a
    // number.
    EXPECT_EQ(q::normalize_constraint("*"), "*.0.0");
}

}  // namespace
