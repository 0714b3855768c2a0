/*
 * Checks the steps that build the environment and install path for a Houdini launch, and those
 * that explain a package being in use. The fixture gives each test a temp home with an initialized
 * database and an unsaved project "p-1"; its helpers write account, settings and package links
 * there, and the code under test reads them back from that stored state. Maps are mostly compared
 * whole, so an unexpected extra variable fails as surely as a missing one. The install path and
 * holder matching tests work from lists built in memory.
 */
#include "commands/launch/environment.hpp"

#include "api/credentials.hpp"
#include "db/db.hpp"
#include "db/package_links.hpp"
#include "db/projects.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vo::commands::launch {
namespace {

class LaunchEnvironment : public ::testing::Test {
protected:
    LaunchEnvironment() {
        // EXPECT rather than ASSERT, because ASSERT returns from the enclosing function and a
        // constructor cannot do that. The members are built before this body runs, so the database
        // is opened inside the temp home.
        EXPECT_TRUE(db::initialize_db().has_value());
        project_.id = "p-1";
        project_.name = "Shot";
        project_.houdini_version = "20.5.332";
    }

    // A failed ASSERT in this helper, as in the two below, ends only the helper: the test is
    // marked failed but carries on.
    static void sign_in(std::string email, std::optional<std::string> username) {
        api::Credentials c;
        c.access_token = "tok";
        c.refresh_token = "ref";
        c.expires_at = 4'000'000'000;
        c.token_type = "Bearer";
        c.user = {"u-1", std::move(email), std::move(username), std::nullopt};
        ASSERT_TRUE(api::store_credentials_internal(c).has_value());
    }
    static void set_setting(std::string_view key, std::string_view value) {
        auto conn = db::open_connection();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(db::set_meta(*conn, key, value).has_value());
    }
    void link(std::string_view name, const std::filesystem::path& folder, bool dev) {
        auto conn = db::open_connection();
        ASSERT_TRUE(conn.has_value());
        if (dev) ASSERT_TRUE(db::dev_packages::db_add_dev_package(*conn, name, folder.string(), project_.id));
        else ASSERT_TRUE(db::local_packages::db_add_local_package(*conn, name, folder.string(), project_.id));
    }
    // The manifest name is "x" for every package, so a slug such as "tools" in an expected result
    // can only have come from the path "ann/tools".
    std::filesystem::path package_folder(std::string_view dir, std::string_view path, std::string_view version) {
        return home_
            .write(std::string(dir) + "/quarn.toml",
                   fmt::format("[package]\npath = \"{}\"\nname = \"x\"\nversion = \"{}\"\n", path, version))
            .parent_path();
    }

    test::TempHome home_;
    db::Project project_;
};

TEST_F(LaunchEnvironment, ContextVariablesNeverOverrideTheProjectsOwn) {
    // One variable is preset for each of the two calls below: the device type for the first and
    // the project name for the second. Both must come out with these values.
    EnvMap env{{"VO_PROJECT_NAME", "mine"}, {"HOUDINI_OCL_DEVICETYPE", "CPU"}};
    try_apply_remote_session_compat(env);
    apply_vo_context_vars(env, project_, "/p/dir", ProjectScope::Organization, true);
    const EnvMap want{{"HOUDINI_OCL_DEVICETYPE", "CPU"},   {"HOUDINI_USE_HFS_OCL", "0"}, {"VO_DEBUG", "1"},
                      {"VO_HOUDINI_VERSION", "20.5.332"},  {"VO_PROJECT_DIR", "/p/dir"}, {"VO_PROJECT_NAME", "mine"},
                      {"VO_PROJECT_SCOPE", "organization"}};
    EXPECT_EQ(env, want);  // signed out: no user variables, no organization slug
}

TEST_F(LaunchEnvironment, UserVariablesFollowTheSignedInAccount) {
    struct Case {
        std::string email;
        std::optional<std::string> username;
        std::optional<std::string> want_name;
    };
    // The username wins when there is one; otherwise the part of the email before the "@" is used.
    // In the last case that part is empty, so no name variable is set at all.
    const Case cases[] = {
        {"ann@example.com", "annie", "annie"},
        {"ann@example.com", std::nullopt, "ann"},
        {"@example.com", std::nullopt, std::nullopt},
    };
    project_.organization_slug = "acme";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        sign_in(c.email, c.username);
        // A new map for each case: values already present are kept, so a reused map would still
        // hold the first account's email and name.
        EnvMap env;
        apply_vo_context_vars(env, project_, "/p", ProjectScope::Team, false);
        EXPECT_EQ(env.at("VO_USER_EMAIL"), c.email);
        // Comparing optionals tells an absent variable from one set to an empty string.
        EXPECT_EQ(env.contains("VO_USER_NAME") ? std::optional(env.at("VO_USER_NAME")) : std::nullopt, c.want_name);
        EXPECT_EQ(env.at("VO_ORGANIZATION_SLUG"), "acme");
        EXPECT_EQ(env.at("VO_DEBUG"), "0");
        EXPECT_EQ(env.at("VO_PROJECT_SCOPE"), "team");
    }
}

TEST_F(LaunchEnvironment, RemoteSessionDefaultsFollowTheSetting) {
    // The absent case must come first, since a stored setting stays in the database for the
    // following cases and nothing here removes it. Matching is exact: "TRUE" turns the defaults
    // off just as "false" does.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {std::nullopt, true}, {"true", true}, {"false", false}, {"TRUE", false}};
    for (const auto& [stored, added] : cases) {
        SCOPED_TRACE(stored.value_or("<absent>"));
        if (stored) set_setting("remote_session_compat", *stored);
        EnvMap env;
        try_apply_remote_session_compat(env);
        EXPECT_EQ(env.size(), added ? 2u : 0u);
    }
}

TEST_F(LaunchEnvironment, PackageDeclaredVariablesAreLeftToThePackages) {
    const EnvMap vars{{"OWNED", "1"}, {"MINE", "2"}};
    int asked = 0;
    // Stands in for the lookup of the variables that packages declare, and counts its calls. It
    // also returns "OTHER", which is not in the input, to show that an undeclared match is simply
    // ignored.
    const DeclaredEnvKeys declares_owned = [&](std::string_view id, const std::vector<std::string>&) {
        ++asked;
        EXPECT_EQ(id, "p-1");
        return std::expected<std::vector<std::string>, model::AppError>(std::vector<std::string>{"OWNED", "OTHER"});
    };
    EXPECT_EQ(filter_package_owned_env_vars(vars, "p-1", project_, true, declares_owned), (EnvMap{{"MINE", "2"}}));
    // Without the packages folder no package file can apply them: all stay.
    EXPECT_EQ(filter_package_owned_env_vars(vars, "p-1", project_, false, declares_owned), vars);
    // Still one after two filter calls: without the packages folder the lookup is not even made.
    EXPECT_EQ(asked, 1);
    const DeclaredEnvKeys fails = [](std::string_view, const std::vector<std::string>&) {
        return std::expected<std::vector<std::string>, model::AppError>(
            std::unexpected(model::AppError(model::ErrorCode::PackageError, "offline")));
    };
    // A failed lookup drops nothing, so the launch keeps every project variable rather than losing
    // some.
    EXPECT_EQ(filter_package_owned_env_vars(vars, "p-1", project_, true, fails), vars);
}

TEST_F(LaunchEnvironment, InstallPathIsTheExplicitOneOrTheMatchingVersion) {
    std::vector<houdini::HoudiniInstallation> installs(2);
    installs[0].version = "20.0.100";
    installs[0].path = "/apps/h20.app";
    installs[1].version = "20.5.332";
    installs[1].path = "/apps/h205.app";
    // Both installs are version 20, so the full version has to decide, not the major or the list
    // order.
    EXPECT_EQ(resolve_install_path(installs, project_).value(), "/apps/h205.app");

    project_.houdini_path = "/does/not/exist";
    // The explicit path is returned as it stands, with no installs listed and no such folder on
    // disk.
    EXPECT_EQ(resolve_install_path({}, project_).value(), "/does/not/exist");

    // The explicit path would win over any version, so it is cleared before testing a version that
    // has no match.
    project_.houdini_path.reset();
    project_.houdini_version = "21.0";
    auto none = resolve_install_path(installs, project_);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, model::ErrorCode::HoudiniError);
    EXPECT_EQ(none.error().message,
              "No Houdini installation found for version 21.0. Please install it from Settings > Houdini.");
}

TEST_F(LaunchEnvironment, DevWorkspacesAreKeyedBySlugAndVersionAndLocalFoldersWin) {
    const auto dev = package_folder("ws/dev", "ann/tools", "1.0.0");
    const auto local = package_folder("ws/local", "bob/tools", "1.0.0");  // same slug and version
    const auto other = package_folder("ws/other", "ann/shaders", "2.1.0");
    // A manifest that cannot be parsed leaves its package out of the map without costing the
    // others their entries.
    home_.write("ws/broken/quarn.toml", "not toml [");
    link("ann/tools", dev, true);
    link("ann/shaders", other, true);
    link("ann/broken", home_.home() / "ws/broken", true);
    link("bob/tools", local, false);

    const auto map = dev_workspace_paths(project_.id);
    const session::packages::DevWorkspaces want{{"shaders@2.1.0", std::filesystem::canonical(other)},
                                                {"tools@1.0.0", std::filesystem::canonical(local)}};
    EXPECT_EQ(map, want);
}

TEST(PackageHolders, LiveSessionsWithAMatchingSlugInPidOrder) {
    // Pids are listed out of order, and the dead session (100) and the near miss "ann/toolsx" (50)
    // have lower ones than A, so either would show up early if let through. The repeated "s-a"
    // must count once, with its first label kept.
    const std::vector<HolderCandidate> candidates{
        {"s-b", "B", {"ann/tools"}, 300, false},
        {"s-dead", "Dead", {"ann/tools"}, 100, true},
        {"s-a", "A", {"other/tools", "ann/tools"}, 200, false},
        {"s-a", "A again", {"ann/tools"}, 200, false},
        {"s-none", "No pid", {"tools"}, std::nullopt, false},
        {"s-miss", "Miss", {"ann/toolsx"}, 50, false},
    };
    const auto matches = resolve_dev_package_holders(candidates, "tools");
    std::vector<std::string> labels;
    for (const auto& m : matches) labels.push_back(m.label);
    // A session without a pid sorts first, then 200 and 300. The bare "tools" matches as well as
    // the "owner/tools" form.
    EXPECT_EQ(labels, (std::vector<std::string>{"No pid", "A", "B"}));
}

TEST_F(LaunchEnvironment, InUseErrorNamesTheRunningSessionsThatHoldThePackage) {
    auto conn = db::open_connection();
    ASSERT_TRUE(conn.has_value());
    // The registry is given only the project id, so the name "Shot" in the expected message has to
    // come from this stored row.
    ASSERT_TRUE(db::projects::db_insert_project(*conn, project_, std::nullopt).has_value());
    link("ann/tools", home_.home() / "ws", true);
    session::SessionRegistry registry;
    const auto live = registry.create_starting(project_.id, session::SessionSource::Spawned);
    registry.mutate(live.session_id, [](session::Session& s) { s.pid = 4242; });
    const auto named = registry.create_starting(project_.id, session::SessionSource::Spawned);
    // A crashed session of the same project, which would appear as "Lighting" if sessions that
    // have ended were not left out.
    registry.mutate(named.session_id, [](session::Session& s) {
        s.custom_name = "Lighting";
        s.state = session::SessionState::Crashed;
    });

    // The spec is read trimmed of Unicode white space (U+3000, U+00A0 in the second).
    for (const std::string_view message : {"Failed to sync: Package ann/tools@1.2.0 is in use by another process",
                                           "Failed to sync: Package \xE3\x80\x80"
                                           "ann/tools@1.2.0\xC2\xA0 is in use by another process"}) {
        SCOPED_TRACE(message);
        const auto enriched =
            enrich_package_in_use(&registry, model::AppError(model::ErrorCode::PackageError, std::string(message)));
        EXPECT_EQ(enriched.code, model::ErrorCode::PackageError);
        EXPECT_EQ(enriched.message,
                  "ann/tools@1.2.0 is in use by a running Houdini session: Shot (pid 4242). Stop that session from "
                  "the Sessions tab (or quit that Houdini) and relaunch — otherwise it keeps the previous build's "
                  "files locked.");
    }

    // Errors that are not the store's in-use error, or that no live session explains, pass unchanged.
    for (const std::string_view message : {"Package ann/tools is in use by another process",
                                           "Package ann/shaders@1.0.0 is in use by another process", "offline"}) {
        SCOPED_TRACE(message);
        // The first message has no "@version", the second names a package that is not linked to
        // the project, and the third is unrelated.
        const model::AppError other(model::ErrorCode::PackageError, std::string(message));
        EXPECT_EQ(enrich_package_in_use(&registry, other).message, message);
    }
}

}  // namespace
}  // namespace vo::commands::launch
