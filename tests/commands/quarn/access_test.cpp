/*
 * Checks how the quarn commands reach packages, from the saved configuration to a package folder
 * on disk. The first group loads the user's config with the product's registry added, builds
 * registry clients from it and watches which service receives the token. The second turns specs
 * into folders, trying a project's dev links, then the store, then a download. Tests publish or
 * install packages before they resolve, and initialize the database before they add a dev link.
 * The working directory and log levels are shared by the whole process, so tests that change them
 * put them back.
 */
#include "commands/quarn/access.hpp"
#include "commands/quarn/resolve_specs.hpp"
#include "db/package_links.hpp"
#include "db/recovery.hpp"
#include "foundation/log/log.hpp"
#include "quarn/config/config.hpp"
#include "quarn_fixture.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace q = vo::commands::quarn;
using vo::test::read_file;
using vo::test::write_file;

class QuarnAccess : public vo::test::QuarnTest {
protected:
    fs::path user_file() const { return home.home() / ".quarn" / "config.toml"; }

    void write_user_registries(std::string_view toml) { write_file(user_file(), toml); }

    // Loading may also write the user file, so one call can change what the next one sees. Pairs
    // in a vector keep the order and any repeated name visible. A failed load is recorded and
    // gives an empty list instead of reading a missing value.
    std::vector<std::pair<std::string, std::string>> registries() {
        auto config = q::load_quarn_config_with_default_registry();
        EXPECT_TRUE(config) << config.error();
        std::vector<std::pair<std::string, std::string>> out;
        if (config)
            for (const auto& r : config->registries) out.emplace_back(r.name, r.url);
        return out;
    }
};

TEST_F(QuarnAccess, AddsTheDefaultRegistryOnceAndSavesIt) {
    vo::test::LogCapture log(home.root() / "logs");
    const auto url = web.base_url() + "/v1/registry";
    using Regs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(registries(), (Regs{{"vostrelle", url}}));
    // The second load finds the entry in the saved file, so the list stays the same and the
    // message below is logged once.
    EXPECT_EQ(registries(), (Regs{{"vostrelle", url}}));
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::quarn", "Persisting default").size(), 1u);
    EXPECT_NE(read_file(user_file()).find(url), std::string::npos);
}

TEST_F(QuarnAccess, ChoosesTheDefaultEntrysNameAndKeepsEquivalentAddresses) {
    const auto url = web.base_url() + "/v1/registry";
    std::string upper = url;
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string user;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // The default takes the name "vostrelle" when it is free. If another address holds that name,
    // it becomes "vostrelle-default". If both are held, it is still added under the second name,
    // so the list then has two entries called "vostrelle-default" that differ by address.
    const Case cases[] = {
        // Upper case, trailing slashes and spaces still name the default: nothing added.
        {fmt::format("[[registries]]\nname = \"mine\"\nurl = \"  {}//  \"\ntype = \"api\"\n", upper),
         {{"mine", "  " + upper + "//  "}}},
        {"[[registries]]\nname = \"vostrelle\"\nurl = \"https://elsewhere.example/r\"\ntype = \"api\"\n",
         {{"vostrelle", "https://elsewhere.example/r"}, {"vostrelle-default", url}}},
        {"[[registries]]\nname = \"vostrelle\"\nurl = \"https://a.example\"\ntype = \"api\"\n"
         "[[registries]]\nname = \"vostrelle-default\"\nurl = \"https://b.example\"\ntype = \"api\"\n",
         {{"vostrelle", "https://a.example"}, {"vostrelle-default", "https://b.example"}, {"vostrelle-default", url}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        write_user_registries(c.user);
        EXPECT_EQ(registries(), c.want);
    }
    // The equivalent address was not saved over.
    write_user_registries(cases[0].user);
    (void)registries();
    EXPECT_EQ(read_file(user_file()), cases[0].user);
}

TEST_F(QuarnAccess, SavingTheDefaultRegistryNeverCopiesTheProjectOverlay) {
    const auto project = home.root() / "project";
    write_file(project / ".quarn" / "config.toml",
               "[[registries]]\nname = \"studio\"\nurl = \"https://studio.example/r\"\ntype = \"api\"\n"
               "[install]\nparallel_downloads = 2\n");
    const auto cwd = fs::current_path();
    // The project's overlay is found through the working directory. The old directory is restored
    // before the first ASSERT, because a failed ASSERT leaves the test at once and later tests
    // would run inside this project.
    fs::current_path(project);
    auto config = q::load_quarn_config_with_default_registry();
    fs::current_path(cwd);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->registries.size(), 2u);  // the project's, then the default

    // The loaded config holds the overlay merged in. Saving that merged value would carry one
    // project's registry and install settings into the user's file, and so into other projects.
    const auto saved = read_file(user_file());
    EXPECT_EQ(saved.find("studio"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("parallel_downloads = 2"), std::string::npos) << saved;
    EXPECT_NE(saved.find(web.base_url() + "/v1/registry"), std::string::npos) << saved;
}

TEST_F(QuarnAccess, TheTokenReachesOnlyTheProductsRegistry) {
    vo::test::FakeWebService other;  // points VO_API_BASE_URL at itself while it lives
    // Must come after `other` is constructed and before the set is built, or the default registry
    // would point at the wrong service.
    home.set_env("VO_API_BASE_URL", web.base_url());
    vo::test::FakeRegistry third(other, "/index");
    third.publish({.name = "acme/wave", .vers = "1.0.0"});
    product.publish({.name = "acme/tools", .vers = "1.0.0"});
    write_user_registries(fmt::format("[[registries]]\nname = \"third\"\nurl = \"{}\"\ntype = \"api\"\n", third.url()));

    // The user file names just the third registry; the product's joins as the added default, so
    // one set now spans both services.
    auto set = q::build_registry_set();
    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(set->get_versions("acme/tools"));  // the product's registry answers 401 without the token
    ASSERT_TRUE(set->get_versions("acme/wave"));
    for (const auto& r : other.requests()) EXPECT_FALSE(r.header("Authorization")) << r.path;
    const auto asked = web.requests("GET", "/v1/registry/packages/{}/{}");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().header("Authorization").value_or(""), "Bearer a0");

    // Signed out: built without a token, and the product's registry refuses.
    ASSERT_TRUE(vo::api::remove_credentials_file());
    // Missing credentials do not fail the build. The refusal shows up at the first lookup.
    auto anonymous = q::build_registry_set();
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->get_versions("acme/tools"));
}

TEST_F(QuarnAccess, TheProjectManagerSendsTheTokenToTheProductsRegistry) {
    publish("acme/tools", "1.0.0");
    const auto project = home.root() / "project";
    write_file(project / "quarn.toml",
               vo::test::package_manifest("me/project", "0.1.0", "[dependencies]\n\"acme/tools\" = \"1.0.0\"\n"));
    auto pm = q::project_manager(project);
    ASSERT_TRUE(pm) << pm.error().message;
    // The product's registry refuses requests without the token, so a finished download is the
    // proof that the manager sent it.
    auto synced = pm->sync_dependencies();
    ASSERT_TRUE(synced) << synced.error().message();
    ASSERT_EQ(synced->size(), 1u);
    EXPECT_TRUE(fs::exists(store_dir() / "tools@1.0.0" / "otls" / "a.hda"));
}

TEST_F(QuarnAccess, SyncSummaryCountsEachKindOfOutcome) {
    vo::test::LogCapture log(home.root() / "logs");
    vo::foundation::log::set_target_level("vostrelle_desktop_lib::quarn", vo::foundation::log::Level::Debug);
    // The kind is read from the fields: a path source means a path dependency, a checksum means a
    // fresh download, and neither means a cache hit. The log shows the first 12 of the checksum's
    // 64 characters.
    quarn::core::InstallOutcome fresh;
    fresh.installed.version = "1.0.0";
    fresh.checksum = std::string(64, 'a');
    quarn::core::InstallOutcome cached;
    cached.installed.version = "2.0.0";
    quarn::core::InstallOutcome linked;
    linked.installed.version = "0.1.0";
    linked.source = quarn::core::LockedSource{quarn::core::LockedSource::Path{"libs/x"}};
    const std::vector<std::pair<std::string, quarn::core::InstallOutcome>> outcomes{
        {"acme/a", fresh}, {"acme/b", cached}, {"me/x", linked}};
    // An empty sync logs nothing: the four lines expected below all come from the second call.
    q::log_sync_outcomes("prepare:Demo", {});
    q::log_sync_outcomes("prepare:Demo", outcomes);
    vo::foundation::log::set_target_level("vostrelle_desktop_lib::quarn", vo::foundation::log::Level::Info);
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::quarn", "[prepare:Demo]"),
              (std::vector<std::string>{
                  "INFO [prepare:Demo] sync complete: 3 package(s) \u2014 1 fresh, 1 cached, 1 path",
                  "DEBUG [prepare:Demo]   acme/a @ 1.0.0 \u2192 fresh (sha256 aaaaaaaaaaaa\u2026)",
                  "DEBUG [prepare:Demo]   acme/b @ 2.0.0 \u2192 cache hit",
                  "DEBUG [prepare:Demo]   me/x @ 0.1.0 \u2192 path dep at libs/x",
              }));
}

// --- resolving specs -----------------------------------------------------------

class ResolveSpecs : public vo::test::QuarnTest {};

TEST_F(ResolveSpecs, MixesDevLinksStoredAndFetchedPackages) {
    ASSERT_TRUE(vo::db::recovery::initialize_with_recovery());
    const auto dev = home.root() / "dev" / "wave";
    write_file(dev / "quarn.toml", vo::test::package_manifest("acme/wave", "9.9.9"));
    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn);
    // The link belongs to project "p1" and its manifest says 9.9.9. The spec asks for 2.0 and
    // still gets this folder, so a dev link wins whatever version is asked for.
    ASSERT_TRUE(vo::db::dev_packages::db_add_dev_package(*conn, "acme/wave", dev.string(), "p1"));

    install("acme/stored", "1.0.0");
    // Text order would put 1.9.0 above 1.10.0, and the beta ranks below its release, so "latest"
    // has to compare semantic versions to pick 1.10.0.
    for (auto v : {"1.9.0", "1.10.0-beta", "1.10.0"}) publish("acme/tools", v);

    const std::vector<std::string> specs{"acme/wave@2.0", "acme/stored", "acme/tools@latest", "acme/ghost",
                                         "acme/tools"};
    auto resolved = q::resolve_specs(specs, "p1");
    ASSERT_TRUE(resolved) << resolved.error().message;
    // Five specs give four results. acme/ghost is dropped without failing the call and the order
    // of the rest is kept, so results cannot be matched to specs by index.
    ASSERT_EQ(resolved->size(), 4u);
    EXPECT_TRUE((*resolved)[0].is_dev);
    EXPECT_EQ((*resolved)[0].root, dev);
    EXPECT_EQ((*resolved)[1].name, "acme/stored");
    EXPECT_EQ((*resolved)[1].root, store_dir() / "stored@1.0.0");
    EXPECT_EQ((*resolved)[2].manifest.package.version, "1.10.0");
    EXPECT_EQ((*resolved)[2].root, store_dir() / "tools@1.10.0");
    EXPECT_TRUE(fs::exists(store_dir() / "tools@1.10.0" / "otls" / "a.hda"));
    // The versionless spec finds what the "latest" one just installed.
    EXPECT_EQ((*resolved)[3].root, store_dir() / "tools@1.10.0");
    EXPECT_FALSE(fs::exists(store_dir() / "tools@1.9.0"));
}

TEST_F(ResolveSpecs, ASpecThatCannotBeResolvedIsLeftOutWithItsReason) {
    vo::test::LogCapture log(home.root() / "logs");
    vo::foundation::log::set_target_level("vostrelle_desktop_lib::quarn", vo::foundation::log::Level::Debug);
    // The version exists in the registry, but its download address has a scheme that is refused.
    // The lookup succeeds and the fetch step fails, and the call still returns a result, just an
    // empty one.
    product.publish({.name = "acme/ftp", .vers = "1.0.0", .dl = "ftp://example.com/a.zip"});
    const std::vector<std::string> specs{"acme/ftp@1.0.0"};
    auto resolved = q::resolve_specs(specs, std::nullopt);
    vo::foundation::log::set_target_level("vostrelle_desktop_lib::quarn", vo::foundation::log::Level::Info);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->empty());
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::quarn::resolve", "Skipping"),
              (std::vector<std::string>{
                  "DEBUG Skipping unresolvable package spec acme/ftp@1.0.0: Could not resolve package acme/ftp@1.0.0: "
                  "fetch error: Invalid package source: Invalid URL: URL must start with https:// or http://: "
                  "ftp://example.com/a.zip"}));
}

TEST(PackageSpec, SplitsAtTheLastAtSign) {
    struct Case {
        std::string_view spec;
        std::string_view name;
        std::optional<std::string> version;
        std::string_view not_installed;
    };
    // An at sign at the very start belongs to the name, so "@tool" has no version. "tool@" has an
    // empty version, which counts as none, and its message drops the trailing sign because it is
    // built from the parts.
    const Case cases[] = {
        {"creator/tool@1.2", "creator/tool", "1.2", "Package creator/tool@1.2 is not installed"},
        {"tool@", "tool", std::nullopt, "Package tool is not installed"},
        {"@tool", "@tool", std::nullopt, "Package @tool is not installed"},
        {"a@b@3", "a@b", "3", "Package a@b@3 is not installed"},
        {"tool", "tool", std::nullopt, "Package tool is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        auto parts = q::split_spec(c.spec);
        EXPECT_EQ(parts.name, c.name);
        EXPECT_EQ(parts.version, c.version);
        auto error = q::not_installed_error(c.spec);
        EXPECT_EQ(error.code, vo::model::ErrorCode::PackageError);
        EXPECT_EQ(error.message, c.not_installed);
    }
}

class PackageResolverTest : public vo::test::QuarnTest {};

TEST_F(PackageResolverTest, PicksTheHighestInstalledVersionAndFallsBackFromABrokenDevLink) {
    ASSERT_TRUE(vo::db::recovery::initialize_with_recovery());
    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn);
    const auto broken = home.root() / "dev" / "broken";
    // The table header is not closed, so the manifest cannot be parsed and the link has to give
    // way to the store.
    write_file(broken / "quarn.toml", "[package\n");
    ASSERT_TRUE(vo::db::dev_packages::db_add_dev_package(*conn, "tool", broken.string(), "p1"));
    for (auto v : {"1.9.0", "1.10.0"}) install("bob/tool", v);
    // Two-part numbers are not semantic versions. Compared as text, "1.9" beats "1.10" because '9'
    // sorts after '1'.
    for (auto v : {"1.9", "1.10"}) install("bob/plain", v);

    auto resolver = q::PackageResolver::create("p1");
    ASSERT_TRUE(resolver);
    auto tool = resolver->find_local("tool");
    ASSERT_TRUE(tool);
    EXPECT_FALSE(tool->is_dev);
    EXPECT_EQ(tool->manifest.package.version, "1.10.0");
    // Not semantic versions: plain text order.
    EXPECT_EQ(resolver->find_local("bob/plain")->manifest.package.version, "1.9");
    // The store keys by slug: another creator's spec finds bob's folder.
    EXPECT_EQ(resolver->find_local("alice/tool@1.9.0")->name, "bob/tool");
    // An explicit version is never swapped for another installed one.
    EXPECT_FALSE(resolver->find_local("tool@3.0.0"));
}

// A spec's version is outside text: one that is not a plain folder name never
// reaches past the store, even while the folder it starts from is installed.
TEST_F(PackageResolverTest, AVersionThatLeavesTheStoreResolvesToNothing) {
    vo::test::LogCapture log(home.root() / "logs");
    install("acme/tarpkg", "1.0.0");
    const auto evil = home.home() / "evil";
    write_file(evil / "quarn.toml", vo::test::package_manifest("acme/evil", "6.6.6"));
    write_file(evil / "run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(evil / "run.sh", fs::perms(0644));
    // Shows that the path really leads out of the store: from the installed folder, three steps up
    // reach the home. Without that install the path would not resolve, and the lookups below could
    // fail for the wrong reason.
    ASSERT_TRUE(fs::exists(store_dir() / "tarpkg@1.0.0" / "../../../evil" / "run.sh"));

    auto resolver = q::PackageResolver::create(std::nullopt);
    ASSERT_TRUE(resolver);
    // The part that leaves the store sits in the version, with and without a creator, or is the
    // whole version or the whole slug. The last spec holds a NUL, so its length is given: 17
    // characters before it, the NUL and 14 after make 32. Without the length the string would end
    // at "1.0.0" and name the real install.
    const std::string hostile[] = {
        "acme/tarpkg@1.0.0/../../../evil",
        "tarpkg@1.0.0/../../../evil",
        "acme/tarpkg@..",
        "acme/..@1.0.0",
        std::string("acme/tarpkg@1.0.0\0/../../../evil", 32),
    };
    for (const auto& spec : hostile) {
        SCOPED_TRACE(spec);
        EXPECT_FALSE(resolver->find_local(spec));
    }
    // The mode is as it was set above, so the lookups did not make the script executable.
    EXPECT_EQ(fs::status(evil / "run.sh").permissions(), fs::perms(0644));
    const auto refused = log.messages("vostrelle_desktop_lib::quarn::resolver", "names no folder of the store");
    // An empty result alone could also mean "not installed". One warning for each spec shows that
    // the name check turned it down.
    ASSERT_EQ(refused.size(), std::size(hostile));
    EXPECT_EQ(refused.front(),
              "WARN Package spec acme/tarpkg@1.0.0/../../../evil names no folder of the store: Refusing package "
              "\"tarpkg\" version \"1.0.0/../../../evil\": each must be one safe path component");
    // The plain spec still finds the install.
    auto plain = resolver->find_local("acme/tarpkg@1.0.0");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->root, store_dir() / "tarpkg@1.0.0");
}

}  // namespace
