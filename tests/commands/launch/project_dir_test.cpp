/*
 * Exercises the making of a project's launch folder: its quarn.toml manifest, its project.json
 * record, and the helpers that slug names, pick an owner and mask runtime values. The fixture
 * combines a temporary home, a database and a loopback registry; a test adjusts project_,
 * publishes versions or links packages, and then generates. Generation takes a registry source and
 * a pinner, both built from the same single registry configuration. Tests that need only the text
 * call manifest(), and those that need files on disk call set_up().
 */
#include "commands/launch/project_dir.hpp"

#include "commands/quarn/package_run.hpp"
#include "db/db.hpp"
#include "db/package_links.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vo::commands::launch {
namespace {

using ::quarn::package::RegistryConfig;
using ::quarn::package::RegistryType;

using vo::test::read_file;

class ProjectDir : public ::testing::Test {
protected:
    // Runs after all members exist, so the database is initialized with the temporary home already
    // in place. The id chosen here also names the folder, projects/p-1, and is the key that link()
    // stores packages under.
    ProjectDir() : registry_(web_) {
        EXPECT_TRUE(db::initialize_db().has_value());
        project_.id = "p-1";
        project_.name = "Wave Tools!";
        project_.houdini_version = "20.5.332";
        project_.include_default_package = false;
    }

    // Links under the id project_ has at the time of the call, so a test that changes the id must
    // do so first. The ASSERT macros need a void return type, and a failure in them leaves this
    // helper but not the calling test.
    void link(std::string_view name, std::string_view path, bool dev) {
        auto conn = db::open_connection();
        ASSERT_TRUE(conn.has_value());
        if (dev) ASSERT_TRUE(db::dev_packages::db_add_dev_package(*conn, name, path, project_.id).has_value());
        else ASSERT_TRUE(db::local_packages::db_add_local_package(*conn, name, path, project_.id).has_value());
    }

    std::vector<RegistryConfig> configs() const { return {{"main", registry_.url(), RegistryType::Api}}; }

    // The loopback registry as the only configured one.
    RegistrySource source() const {
        // The init-capture calls the member function once and keeps the resulting list in the
        // lambda, so the source does not refer back to the fixture. The explicit return type wraps
        // the list in the expected type.
        return {.configs = [configs = configs()] {
            return std::expected<std::vector<RegistryConfig>, std::string>(configs);
        }};
    }

    // A run's pinner for the project as it is now, asking the loopback registry.
    quarn::ProjectPinner pinner() const {
        // Built anew on every call, so a pinner reflects the project and registry as they stand
        // then and carries nothing over from an earlier run in the same test.
        return quarn::project_pinner(
            project_, std::make_shared<quarn::RunRegistries>(
                          [configs = configs()]() -> std::expected<::quarn::core::RegistrySet, std::string> {
                              auto set = ::quarn::core::RegistrySet::from_configs_with_auth(configs, "/nonexistent",
                                                                                            std::nullopt);
                              // The callback reports errors as plain strings, so the registry
                              // error is reduced to its message here.
                              if (!set) return std::unexpected(set.error().message());
                              return std::move(*set);
                          }));
    }

    // The manifest and the folder as a run writes them, with its pinner.
    std::expected<std::string, std::string> manifest() const {
        auto pins = pinner();
        // With the two middle arguments empty, packages linked in the database do not reach the
        // text; set_up() is the route that brings them in.
        return generate_quarn_toml(project_, {}, {}, source(), pins);
    }
    std::expected<std::filesystem::path, AppError> set_up(DevOverrides dev_overrides) const {
        auto pins = pinner();
        return setup_project_dir(project_, dev_overrides, source(), pins);
    }

    // Order matters: members are built from top to bottom, so the home exists before the services
    // and registry_ can take web_ in its constructor. Destruction runs in reverse, which keeps the
    // home until last.
    test::TempHome home_;
    test::FakeWebService web_;
    test::FakeRegistry registry_;
    db::Project project_;
};

TEST_F(ProjectDir, WritesTheManifestAndRecordByteForByte) {
    registry_.publish({.name = "acme/wave", .vers = "1.0.0", .yanked = true});
    registry_.publish({.name = "acme/wave", .vers = "1.1.0"});
    registry_.publish({.name = "acme/old", .vers = "0.1.0", .yanked = true});
    // One id per outcome: a dev override, an explicit version written as given though never
    // published, a bare name that skips yanked 1.0.0 and takes 1.1.0, a package with all versions
    // yanked, and one the registry does not know.
    project_.package_ids = {"acme/dev@2.0.0", "acme/pin@3.1.0", "acme/wave", "acme/old", "acme/gone"};
    project_.env_vars = {{"A_PATH", R"(C:\x\"y")"}, {"B", "1"}};
    // B has no method on purpose: the manifest must then say "set".
    project_.env_var_methods = {{"A_PATH", db::EnvVarMethod::Prepend}};
    link("acme/dev", R"(/src/dev\tool)", true);
    // Linked in reverse alphabetical order, while the manifest is expected to list alpha/local
    // before zeta/local. acme/old is linked and also listed in package_ids, and it keeps just its
    // yanked comment.
    link("zeta/local", "/src/zeta", false);
    link("acme/old", "/src/old", false);
    link("alpha/local", "/src/alpha", false);

    auto dir = set_up(DevOverrides::Apply);
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    EXPECT_EQ(*dir, home_.vostrelle() / "projects" / "p-1");
    const auto url = registry_.url();
    // The whole text is compared, so section order, blank lines and escaping are all pinned. Each
    // backslash and quote in a value is escaped for TOML: C:\x\"y" becomes C:\\x\\\"y\" between
    // the outer quotes. The owner part of the path is "local", as there is neither an organization
    // slug nor stored credentials.
    EXPECT_EQ(read_file(*dir / "quarn.toml"),
              "[package]\n"
              "path = \"local/wave-tools\"\n"
              "name = \"Wave Tools!\"\n"
              "version = \"0.1.0\"\n"
              "\n[compat]\nhoudini = \">=20.5\"\n"
              "\n[[registries]]\nname = \"main\"\nurl = \"" +
                  url +
                  "\"\ntype = \"api\"\n"
                  "\n[dependencies]\n"
                  "# acme/dev (overridden by dev package)\n"
                  "\"acme/dev\" = { path = \"/src/dev\\\\tool\", link = true }\n"
                  "\"acme/pin\" = \"3.1.0\"\n"
                  "\"acme/wave\" = \"1.1.0\"\n"
                  "# acme/old (all versions yanked)\n"
                  "# acme/gone (not found in registry)\n"
                  "# alpha/local (local package)\n"
                  "\"alpha/local\" = { path = \"/src/alpha\", link = true }\n"
                  "# zeta/local (local package)\n"
                  "\"zeta/local\" = { path = \"/src/zeta\", link = true }\n"
                  "\n[runtime]\n"
                  "A_PATH = { method = \"prepend\", value = \"C:\\\\x\\\\\\\"y\\\"\" }\n"
                  "B = { method = \"set\", value = \"1\" }\n");
    const auto record = read_file(*dir / "project.json");
    // Fixes the two-space indent and the leading key order, and that an unset remote id is written
    // as null; the next check rules out a trailing newline.
    EXPECT_TRUE(record.starts_with("{\n  \"id\": \"p-1\",\n  \"remoteId\": null,\n  \"name\": \"Wave Tools!\",\n"))
        << record;
    EXPECT_TRUE(record.ends_with("}")) << record;
}

TEST_F(ProjectDir, LatestIsResolvedToTheHighestUsableVersionWhateverTheRegistryOrder) {
    // One package listed oldest first, one newest first; a yanked build is never chosen.
    for (const auto* vers : {"1.0.0", "1.9.0", "1.10.0", "2.0.0"})
        registry_.publish({.name = "acme/up", .vers = vers, .yanked = std::string_view(vers) == "2.0.0"});
    // Newest first, the reverse of acme/up, so taking the last listed version would give 2024.1
    // instead of 2024.10.
    for (const auto* vers : {"2024.10", "2024.1"}) registry_.publish({.name = "acme/down", .vers = vers});
    registry_.publish({.name = "acme/gone", .vers = "1.0.0", .yanked = true});
    // For acme/up, @latest must compare parts as numbers: 1.10.0 beats 1.9.0, which a text
    // comparison would rank higher, and 2.0.0 is out because it is yanked. The bare name gives
    // 1.0.0, the first one listed.
    project_.package_ids = {"acme/up@latest", "acme/down@latest", "acme/up",
                            "acme/down",      "acme/gone@latest", "acme/pin@1.9.0"};
    auto toml = manifest();
    ASSERT_TRUE(toml.has_value()) << toml.error();
    EXPECT_TRUE(
        toml->ends_with("\n[dependencies]\n"
                        "\"acme/up\" = \"1.10.0\"\n"
                        "\"acme/down\" = \"2024.10\"\n"
                        // Without a version: the first usable build in the registry's order.
                        "\"acme/up\" = \"1.0.0\"\n"
                        "\"acme/down\" = \"2024.10\"\n"
                        "# acme/gone (all versions yanked)\n"
                        "\"acme/pin\" = \"1.9.0\"\n"))
        << *toml;
}

TEST_F(ProjectDir, DevOverridesOnlyApplyWhenAsked) {
    project_.package_ids = {"acme/dev@2.0.0"};
    link("acme/dev", "/src/dev", true);
    auto toml = manifest();
    ASSERT_TRUE(toml.has_value());
    EXPECT_TRUE(toml->ends_with("\n[dependencies]\n\"acme/dev\" = \"2.0.0\"\n")) << *toml;
}

TEST_F(ProjectDir, HoudiniCompatibilityNeedsTwoNumericParts) {
    // The first two parts must parse as numbers and later ones are dropped. A leading plus is
    // accepted on the first part and copied through, a minus is not, and the twenty-digit value is
    // too large for 64 bits. An empty expectation means no houdini line at all.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"20.5.332", ">=20.5"}, {"+20.5", ">=+20.5"},           {"20", ""}, {"20.x", ""}, {"-20.5", ""}, {"", ""},
        {"20.+", ""},           {"99999999999999999999.1", ""},
    };
    for (const auto& [version, want] : cases) {
        SCOPED_TRACE(version);
        project_.houdini_version = std::string(version);
        auto toml = manifest();
        ASSERT_TRUE(toml.has_value());
        const auto at = toml->find("houdini = ");
        if (want.empty()) EXPECT_EQ(at, std::string::npos);
        else
            EXPECT_EQ(toml->substr(at), "houdini = \"" + std::string(want) + "\"\n\n" + toml->substr(toml->find("[[")));
    }
}

TEST_F(ProjectDir, PackagePathSegmentsAreSlugsWithFallbacks) {
    // Letters are lowercased, each run of other characters becomes one dash and outer dashes are
    // trimmed. Ü is not ASCII and counts as a separator, so "Ümlaut" yields "mlaut". The second
    // argument is used when nothing remains.
    EXPECT_EQ(quarn_path_segment("Wave Tools!", "x"), "wave-tools");
    EXPECT_EQ(quarn_path_segment("--Ümlaut  Test--", "x"), "mlaut-test");
    EXPECT_EQ(quarn_path_segment("?!", "fallback"), "fallback");

    // Name, id and organization all slug to nothing here, which forces the last fallbacks:
    // "project" for the name and "local" for the owner.
    project_.name = "!!!";
    project_.id = "___";
    project_.organization_slug = "@@";
    auto toml = manifest();
    ASSERT_TRUE(toml.has_value());
    EXPECT_TRUE(toml->starts_with("[package]\npath = \"local/project\"\nname = \"!!!\"\n")) << *toml;

    project_.organization_slug = "Acme Studio";
    // With credentials stored, the organization slug still wins; the username is used once that
    // slug is reset.
    home_.write(".vostrelle/credentials.json",
                R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"tokenType":"Bearer",)"
                R"("user":{"id":"u","email":"e","username":"Ada L","avatarUrl":null}})");
    EXPECT_EQ(resolve_project_owner(project_), "acme-studio");
    project_.organization_slug.reset();
    EXPECT_EQ(resolve_project_owner(project_), "ada-l");
}

TEST_F(ProjectDir, HostileTextCannotAddTablesOrKeys) {
    project_.name = "x\"\n[evil]\na = \"";
    project_.package_ids = {"bad\"name\n[x]@1"};
    project_.env_vars = {{"K = 1\n[y]\nZ", "v\n[z]"}};
    auto toml = manifest();
    ASSERT_TRUE(toml.has_value());
    // The searches include a real newline, so the injected text may remain inside a quoted string
    // as an escaped \n but must not start a line as a table header.
    for (const auto header : {"\n[evil]", "\n[x]", "\n[y]", "\n[z]"}) EXPECT_EQ(toml->find(header), std::string::npos);
}

TEST_F(ProjectDir, AFailedGenerationKeepsThePreviousManifest) {
    project_.package_ids = {"acme/pin@1.0.0"};
    ASSERT_TRUE(set_up(DevOverrides::Ignore).has_value());
    // Hides the fixture's manifest() for the rest of this test; from here the name is the path of
    // the file.
    const auto manifest = home_.vostrelle() / "projects" / "p-1" / "quarn.toml";
    const auto before = read_file(manifest);

    project_.name = "Renamed";
    // The source passed below still works; the failure comes from the pinner alone, even though
    // the one package has an explicit version.
    auto offline = quarn::project_pinner(project_, std::make_shared<quarn::RunRegistries>(
                                                       []() -> std::expected<::quarn::core::RegistrySet, std::string> {
                                                           return std::unexpected(std::string("offline"));
                                                       }));
    auto failed = setup_project_dir(project_, DevOverrides::Ignore, source(), offline);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, model::ErrorCode::InternalError);
    EXPECT_EQ(failed.error().message,
              "Could not connect to package registry. Please check your QUARN configuration. (offline)");
    EXPECT_EQ(read_file(manifest), before);
    // The record is written before the manifest is generated, so after a failure project.json
    // already has the new name while quarn.toml keeps the old content.
    EXPECT_NE(read_file(manifest.parent_path() / "project.json").find("Renamed"), std::string::npos);
}

TEST_F(ProjectDir, TheFolderIsOnePlainComponentOfTheProjectsDirectory) {
    // Empty, dot and dot-dot ids, and ids holding either kind of slash, are refused on every
    // platform as validation errors.
    for (const auto id : {"", ".", "..", "../escape", "a/b", "a\\b"}) {
        SCOPED_TRACE(id);
        project_.id = id;
        auto dir = set_up(DevOverrides::Ignore);
        ASSERT_FALSE(dir.has_value());
        EXPECT_EQ(dir.error().code, model::ErrorCode::ValidationError);
    }
    // This is where projects/../escape would have landed.
    EXPECT_FALSE(std::filesystem::exists(home_.vostrelle() / "escape"));
}

TEST(MaskRuntimeValues, HidesEverythingAfterTheRuntimeHeader) {
    EXPECT_EQ(mask_runtime_values("[package]\nname = \"a\"\n"), "[package]\nname = \"a\"\n");
    // After the header, a line with a key keeps the key and loses its value, and a line without
    // one is replaced whole. Blank lines are dropped, including one made of a no-break space (the
    // bytes C2 A0) and a tab, and the CRLF ending comes out as a plain newline.
    EXPECT_EQ(mask_runtime_values("[package]\n\n[runtime]\nTOKEN = { method = \"set\", value = \"s3cret\" }\r\n"
                                  "stray s3cret\n   \n\xC2\xA0\t\n"),
              "[package]\n\n[runtime]\nTOKEN = <redacted>\n<redacted line>\n");
}

}  // namespace
}  // namespace vo::commands::launch
