#include "commands/quarn/project_pins.hpp"

#include "api/credentials.hpp"
#include "commands/launch/package_sync.hpp"
#include "commands/launch/project_dir.hpp"
#include "commands/launch/required_vars.hpp"
#include "commands/quarn/access.hpp"
#include "commands/quarn/hooks/discovery.hpp"
#include "commands/quarn/resolve_specs.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
#include "quarn/package/read_manifest.hpp"
#include "quarn_fixture.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

namespace q = vo::commands::quarn;
namespace launch = vo::commands::launch;
namespace fs = std::filesystem;

// Every build says which version it is; only the yanked 2.0.0 asks for a licence.
std::string runtime_of(std::string_view version) {
    std::string extra = fmt::format("[runtime.TOOL_VERSION]\nmethod = \"set\"\nvalue = \"{}\"\n", version);
    if (version == "2.0.0") extra += "[runtime.TOOL_LICENSE]\nmethod = \"set\"\nrequired = true\n";
    return extra;
}

// A pinner over `registries` whose store holds `installed`.
q::ProjectPinner pinner_over(std::shared_ptr<q::RunRegistries> registries, std::string houdini,
                             q::PreviousPins previous = {}, std::vector<quarn::core::InstalledPackage> installed = {}) {
    return q::ProjectPinner(std::move(houdini), std::move(previous), std::move(registries),
                            [installed] { return installed; });
}

class ProjectPins : public vo::test::QuarnTest {
protected:
    void SetUp() override {
        QuarnTest::SetUp();
        ASSERT_TRUE(vo::db::initialize_db().has_value());
    }

    // A published build with an archive, its Houdini range and yanked flag.
    void publish_build(std::string_view path, std::string_view version, bool yanked = false,
                       std::optional<std::string> range = std::nullopt) {
        const auto file = fmt::format("{}-{}.zip", std::string(path).replace(path.find('/'), 1, "-"), version);
        const auto url =
            host.put(file, vo::test::package_zip(home.root() / "zips", path, version, runtime_of(version)));
        product.publish({.name = std::string(path),
                         .vers = std::string(version),
                         .dl = url,
                         .yanked = yanked,
                         .houdini_compat = std::move(range)});
    }

    vo::db::Project add_project(std::string id, std::vector<std::string> specs, std::string houdini = "20.5.332") {
        vo::db::Project project;
        project.id = std::move(id);
        project.name = "Wave " + project.id;
        project.houdini_version = std::move(houdini);
        project.include_default_package = false;
        project.package_ids = std::move(specs);
        auto conn = vo::db::open_connection();
        EXPECT_TRUE(conn.has_value());
        EXPECT_TRUE(vo::db::projects::db_insert_project(*conn, project, std::nullopt).has_value());
        return project;
    }

    // The versions of `slug` in the store.
    std::set<std::string> stored(std::string_view slug) const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store_dir(), ec)) {
            const auto name = entry.path().filename().string();
            if (entry.is_directory() && name.starts_with(std::string(slug) + "@"))
                out.insert(name.substr(slug.size() + 1));
        }
        return out;
    }

    q::ProjectPinner pinner(std::string houdini, q::PreviousPins previous = {},
                            std::vector<quarn::core::InstalledPackage> installed = {}) {
        return pinner_over(std::make_shared<q::RunRegistries>(q::build_registry_set), std::move(houdini),
                           std::move(previous), std::move(installed));
    }

    quarn::core::InstalledPackage installed(std::string_view path, std::string_view version) const {
        auto manifest = quarn::package::manifest::parse_manifest_str(vo::test::package_manifest(path, version));
        EXPECT_TRUE(manifest.has_value());
        return {std::string(version), std::move(*manifest), store_dir() / fmt::format("x@{}", version), false};
    }
};

// Registry 1.0.0, 1.10.0 and a yanked 2.0.0 (the only one that asks for TOOL_LICENSE), listed
// oldest first for acme/up and newest first for acme/down. Whatever reads a project's packages
// reads the version its manifest pins, and only that version is ever downloaded.
TEST_F(ProjectPins, ReadersOfAProjectTakeThePinnedVersionAndDownloadNothingElse) {
    for (const auto* v : {"1.0.0", "1.10.0", "2.0.0"}) publish_build("acme/up", v, std::string_view(v) == "2.0.0");
    for (const auto* v : {"2.0.0", "1.10.0", "1.0.0"}) publish_build("acme/down", v, std::string_view(v) == "2.0.0");
    struct Case {
        std::string spec;
        std::string_view pinned;
    };
    const Case cases[] = {
        {"acme/up", "1.0.0"},
        {"acme/up@latest", "1.10.0"},
        {"acme/down", "1.10.0"},
        {"acme/down@latest", "1.10.0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const auto project = add_project(fmt::format("p-{}", ++n), {c.spec});
        const auto name = c.spec.substr(0, c.spec.find('@'));

        // Each reader in a run of its own, as separate launches and preparations make them.
        q::PackageRun checking(project);
        EXPECT_TRUE(launch::check_required_env_vars(checking).has_value());
        q::PackageRun collecting(project);
        auto vars = q::collect_env_vars_for_specs({c.spec}, collecting, q::SubstituteRoot::No);
        ASSERT_TRUE(vars) << vars.error().message;
        ASSERT_EQ(vars->size(), 1u);
        EXPECT_EQ((*vars)[0].value, c.pinned);
        auto found = q::quarn_discover_packages({c.spec}, project.id);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->env_vars.size(), 1u);
        EXPECT_EQ(found->env_vars[0].value, c.pinned);

        q::PackageRun writing(project);
        auto manifest = launch::generate_quarn_toml(project, {}, {}, launch::configured_registries(), writing.pinner());
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_TRUE(manifest->ends_with(fmt::format("\n[dependencies]\n\"{}\" = \"{}\"\n", name, c.pinned)))
            << *manifest;
    }
    // Only the pinned versions were ever downloaded.
    EXPECT_EQ(stored("up"), (std::set<std::string>{"1.0.0", "1.10.0"}));
    EXPECT_EQ(stored("down"), std::set<std::string>{"1.10.0"});
    EXPECT_EQ(host.requests(), 3);

    // Outside a project the highest published version stays the answer, yanked or not.
    auto outside = q::quarn_discover_packages({"acme/up@latest"}, std::nullopt);
    ASSERT_TRUE(outside);
    ASSERT_EQ(outside->env_vars.size(), 2u);
    EXPECT_EQ(outside->env_vars[1].value, "2.0.0");
}

// The window pins by the same table (ui/src/lib/packageUse.test.ts).
TEST(ProjectPinRule, SharedTableOfBuildsAndHoudiniVersions) {
    std::ifstream in(fs::path(VO_SOURCE_DIR) / "tests/fixtures/version_pins.json");
    ASSERT_TRUE(in);
    const auto table = nlohmann::json::parse(in);
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        SCOPED_TRACE(c.dump());
        std::vector<quarn::core::RegistryEntry> builds;
        for (const auto& b : c.at("builds")) {
            quarn::core::RegistryEntry entry;
            entry.name = "acme/tool";
            entry.vers = b.at(0).get<std::string>();
            if (!b.at(1).is_null()) entry.houdini_compat = b.at(1).get<std::string>();
            entry.yanked = b.at(2).get<bool>();
            builds.push_back(std::move(entry));
        }
        const auto choice =
            q::choose_build(builds, c.at("houdini").get<std::string>(), c.at("spec").get<std::string>() == "latest");
        if (c.at("pins").is_null()) {
            EXPECT_EQ(choice.build, nullptr);
            continue;
        }
        ASSERT_NE(choice.build, nullptr);
        EXPECT_EQ(choice.build->vers, c.at("pins").get<std::string>());
        EXPECT_EQ(choice.suits, c.at("suits").get<bool>());
    }
}

// The window takes the same installed version when the registries cannot be asked
// (ui/src/lib/packageUse.test.ts reads this table too).
TEST(ProjectPinRule, SharedTableOfInstalledVersionsWhenTheRegistriesCannotBeAsked) {
    std::ifstream in(fs::path(VO_SOURCE_DIR) / "tests/fixtures/version_pins.json");
    ASSERT_TRUE(in);
    const auto table = nlohmann::json::parse(in);
    ASSERT_FALSE(table.at("outage").empty());
    for (const auto& c : table.at("outage")) {
        SCOPED_TRACE(c.dump());
        std::vector<quarn::core::InstalledPackage> store;
        for (const auto& v : c.at("installed")) {
            const auto version = v.at(0).get<std::string>();
            const auto compat = v.at(1).is_null()
                                    ? std::string()
                                    : fmt::format("[compat]\nhoudini = \"{}\"\n", v.at(1).get<std::string>());
            auto manifest =
                quarn::package::manifest::parse_manifest_str(vo::test::package_manifest("acme/tool", version, compat));
            ASSERT_TRUE(manifest) << manifest.error().message();
            store.push_back({version, std::move(*manifest), fs::path("/store") / version, false});
        }
        q::PreviousPins previous;
        if (!c.at("previous").is_null()) previous.emplace("acme/tool", c.at("previous").get<std::string>());
        auto pinner = pinner_over(
            std::make_shared<q::RunRegistries>(
                []() -> std::expected<quarn::core::RegistrySet, std::string> { return std::unexpected("offline"); }),
            c.at("houdini").get<std::string>(), previous, store);
        for (const std::optional<std::string_view> version : {std::optional<std::string_view>(), {"latest"}}) {
            const auto pin = pinner.pin("acme/tool", version);
            if (c.at("pins").is_null()) {
                EXPECT_EQ(pin.kind, q::PinKind::Unreachable);
                continue;
            }
            EXPECT_EQ(pin.kind, q::PinKind::Installed);
            EXPECT_EQ(pin.version, c.at("pins").get<std::string>());
            EXPECT_EQ(pin.suits, c.at("suits").get<bool>());
        }
    }
}

// The window words these reasons on its cards by the same table (ui/src/lib/leftOut.test.ts).
TEST(ProjectPinRule, SharedTableOfWhyAPackageWasLeftOut) {
    std::ifstream in(fs::path(VO_SOURCE_DIR) / "tests/fixtures/left_out_reasons.json");
    ASSERT_TRUE(in);
    const auto table = nlohmann::json::parse(in);
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        SCOPED_TRACE(c.dump());
        q::SpecPin pin{q::PinKind::Unreachable, "acme/side", {}, c.at("detail").get<std::string>()};
        if (!c.at("status").is_null()) pin.status = c.at("status").get<std::uint16_t>();
        pin.unreadable = c.value("unreadable", false);
        const auto left_out = q::left_out_package("acme/side", pin);
        EXPECT_EQ(left_out.why, c.at("why").get<std::string>());
        EXPECT_EQ(q::describe_left_out({left_out}), "acme/side (" + c.at("why").get<std::string>() + ")");
    }
}

TEST_F(ProjectPins, AVersionlessSpecTakesABuildThatSuitsTheProjectsHoudini) {
    // Newest first, as registries often list.
    product.publish({.name = "acme/pyro", .vers = "2.0.0", .houdini_compat = ">=21.0"});
    product.publish({.name = "acme/pyro", .vers = "1.2.1", .houdini_compat = ">=20.0, <21"});
    product.publish({.name = "acme/pyro", .vers = "1.0.0"});
    product.publish({.name = "acme/new", .vers = "3.0.0", .houdini_compat = ">=21.0"});
    product.publish({.name = "acme/new", .vers = "2.9.0", .houdini_compat = "^21"});
    product.publish({.name = "acme/gone", .vers = "1.0.0", .yanked = true});
    struct Case {
        std::string_view houdini;
        std::string_view name;
        std::optional<std::string_view> version;
        q::PinKind kind;
        std::string_view pinned;
    };
    const Case cases[] = {
        {"20.5.332", "acme/pyro", std::nullopt, q::PinKind::Suited, "1.2.1"},
        {"20.5.332", "acme/pyro", "latest", q::PinKind::Suited, "1.2.1"},
        {"21.0.440", "acme/pyro", std::nullopt, q::PinKind::Suited, "2.0.0"},
        {"19.5", "acme/pyro", std::nullopt, q::PinKind::Suited, "1.0.0"},
        {"20.5.332", "acme/pyro", "2.0.0", q::PinKind::Exact, "2.0.0"},
        // A project that names no Houdini is admitted by every build.
        {"", "acme/pyro", std::nullopt, q::PinKind::Suited, "2.0.0"},
        // No build admits 20.5: the first that is not yanked, as the card will say.
        {"20.5.332", "acme/new", std::nullopt, q::PinKind::Unsuited, "3.0.0"},
        {"20.5.332", "acme/new", "latest", q::PinKind::Unsuited, "3.0.0"},
        {"20.5.332", "acme/gone", std::nullopt, q::PinKind::AllYanked, ""},
        {"20.5.332", "acme/nobody", "latest", q::PinKind::NotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}@{}", c.houdini, c.name, c.version.value_or("")));
        auto pin = pinner(std::string(c.houdini)).pin(c.name, c.version);
        EXPECT_EQ(pin.kind, c.kind);
        EXPECT_EQ(pin.version, c.pinned);
    }
}

// The registries answer 503: a package the project used before starts as it was, one never
// used takes the highest installed version, and only one with nothing installed is left out.
TEST_F(ProjectPins, RegistriesThatCannotBeAskedFallBackOnInstalledVersions) {
    web.route_json("GET", "/v1/registry/packages/{}/{}", 503, R"({"error":"down"})", vo::test::Auth::None);
    const std::vector<quarn::core::InstalledPackage> store{
        installed("acme/tool", "1.0.0"), installed("acme/tool", "1.10.0"), installed("acme/tool", "1.9.0")};
    struct Case {
        std::string_view what;
        q::PreviousPins previous;
        std::vector<quarn::core::InstalledPackage> installed;
        q::PinKind kind;
        std::string_view version;
    };
    const Case cases[] = {
        {"the previous pin, installed", {{"acme/tool", "1.0.0"}}, store, q::PinKind::Installed, "1.0.0"},
        {"a previous pin no longer installed", {{"acme/tool", "2.0.0"}}, store, q::PinKind::Installed, "1.10.0"},
        {"nothing pinned before", {}, store, q::PinKind::Installed, "1.10.0"},
        {"nothing installed", {{"acme/tool", "1.0.0"}}, {}, q::PinKind::Unreachable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = pinner("20.5", c.previous, c.installed);
        for (const std::optional<std::string_view> version : {std::optional<std::string_view>(), {"latest"}}) {
            const auto pin = p.pin("acme/tool", version);
            EXPECT_EQ(pin.kind, c.kind);
            EXPECT_EQ(pin.version, c.version);
            EXPECT_EQ(pin.status, 503);
            EXPECT_NE(pin.detail.find("503"), std::string::npos) << pin.detail;
        }
    }
    // One pinner asks the registries once per package.
    EXPECT_EQ(web.count("GET", "/v1/registry/packages/{}/{}"), std::size(cases));

    // Through the project's folder: the previous manifest's pin is what "installed" means there;
    // with nothing installed the manifest keeps its comment and the launch learns what the registry
    // answered. The exact version is pinned as written, though it is not installed.
    const auto project = add_project("p-503", {"acme/tool", "acme/pin@1.0.0"});
    std::vector<q::LeftOutPackage> left_out;
    q::PackageRun first(project);
    auto dir = launch::setup_project_dir(project, launch::DevOverrides::Ignore, launch::configured_registries(),
                                         first.pinner(), &left_out);
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_TRUE(vo::test::read_file(*dir / "quarn.toml")
                    .ends_with("\n[dependencies]\n# acme/tool (not found in registry)\n\"acme/pin\" = \"1.0.0\"\n"));
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0].name, "acme/tool");
    EXPECT_TRUE(
        left_out[0].why.starts_with("the package registry answered HTTP 503 (Failed to connect to registry: "
                                    "HTTP status 503 Service Unavailable for url ("))
        << left_out[0].why;
    EXPECT_TRUE(left_out[0].why.ends_with(") and no version is installed")) << left_out[0].why;

    install("acme/tool", "1.0.0", runtime_of("1.0.0"));
    install("acme/tool", "1.10.0", runtime_of("1.10.0"));
    vo::test::write_file(*dir / "quarn.toml",
                         "[package]\npath = \"local/w\"\nname = \"W\"\nversion = \"0.1.0\"\n"
                         "[dependencies]\n\"acme/tool\" = \"1.0.0\"\n");
    left_out.clear();
    q::PackageRun second(project);
    ASSERT_TRUE(launch::setup_project_dir(project, launch::DevOverrides::Ignore, launch::configured_registries(),
                                          second.pinner(), &left_out));
    EXPECT_TRUE(left_out.empty());
    EXPECT_TRUE(vo::test::read_file(*dir / "quarn.toml")
                    .ends_with("\n[dependencies]\n\"acme/tool\" = \"1.0.0\"\n\"acme/pin\" = \"1.0.0\"\n"));
    // A reader of the project takes the same installed version and downloads nothing.
    const int downloads = host.requests();
    auto found = q::quarn_discover_packages({"acme/tool"}, project.id);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->env_vars.size(), 1u);
    EXPECT_EQ(found->env_vars[0].value, "1.0.0");
    EXPECT_EQ(host.requests(), downloads);
}

// An error status is the registry's answer about that package alone: the next package of the
// same run is asked and pinned, and each package's detail names its own request.
TEST_F(ProjectPins, AnErrorStatusConcernsOnlyThePackageAskedAbout) {
    product.publish({.name = "acme/good", .vers = "1.0.0"});
    for (const int status : {500, 403, 429}) {
        SCOPED_TRACE(status);
        web.route_json("GET", "/v1/registry/packages/acme/bad", status, R"({"error":"no"})", vo::test::Auth::None);
        auto p = pinner("20.5", {}, {installed("acme/bad", "0.9.0")});
        const auto bad = p.pin("acme/bad", std::nullopt);
        EXPECT_EQ(bad.kind, q::PinKind::Installed);
        EXPECT_EQ(bad.version, "0.9.0");
        EXPECT_NE(bad.detail.find(fmt::format("HTTP status {} ", status)), std::string::npos) << bad.detail;
        EXPECT_NE(bad.detail.find("/packages/acme/bad)"), std::string::npos) << bad.detail;
        const auto good = p.pin("acme/good", std::nullopt);
        EXPECT_EQ(good.kind, q::PinKind::Suited);
        EXPECT_EQ(good.version, "1.0.0");
    }
    EXPECT_EQ(web.count("GET", "/v1/registry/packages/acme/good"), 3u);
}

// A registry that answers 200 with what is not its record was asked: the note says its answer did
// not read, never that it could not be asked. A registry set that cannot be built asked nobody.
TEST_F(ProjectPins, AnAnswerThatDoesNotReadIsNotANoAnswer) {
    const auto project = add_project("p-unreadable", {"acme/tool"});
    vo::test::LogCapture log(home.root() / "pin-logs");
    constexpr std::string_view kTarget = "vostrelle_desktop_lib::quarn::pins";
    for (const auto* body : {"<html>down for maintenance</html>", R"({"versions":"none"})"}) {
        SCOPED_TRACE(body);
        web.route(
            "GET", "/v1/registry/packages/{}/{}",
            [body](const vo::test::RecordedRequest&) { return vo::test::Reply::json(200, body); },
            vo::test::Auth::None);
        std::vector<q::LeftOutPackage> left_out;
        q::PackageRun run(project);
        auto dir = launch::setup_project_dir(project, launch::DevOverrides::Ignore, launch::configured_registries(),
                                             run.pinner(), &left_out);
        ASSERT_TRUE(dir) << dir.error().message;
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_TRUE(left_out[0].why.starts_with(
            fmt::format("the package registry's answer could not be read (Failed to parse registry data: error "
                        "decoding response body for url ({}/packages/acme/tool): ",
                        product.url())))
            << left_out[0].why;
        EXPECT_TRUE(left_out[0].why.ends_with(") and no version is installed")) << left_out[0].why;
    }
    // The log says the same as the note.
    EXPECT_EQ(log.messages(kTarget, "could not be asked"), std::vector<std::string>{});
    const auto read = log.messages(kTarget,
                                   "Package registry's answer about 'acme/tool' could not be read: "
                                   "Failed to parse registry data: error decoding response body");
    EXPECT_EQ(read.size(), 2u);
    for (const auto& line : read) EXPECT_TRUE(line.starts_with("WARN ")) << line;

    auto offline =
        pinner_over(std::make_shared<q::RunRegistries>([]() -> std::expected<quarn::core::RegistrySet, std::string> {
                        return std::unexpected("no registries configured");
                    }),
                    "20.5");
    const auto pin = offline.pin("acme/tool", std::nullopt);
    EXPECT_EQ(pin.kind, q::PinKind::Unreachable);
    EXPECT_FALSE(pin.unreadable);
    EXPECT_TRUE(q::left_out_package("acme/tool", pin).why.starts_with("the package registries could not be asked ("));
    EXPECT_EQ(log.messages(kTarget, "Package registries could not be asked about 'acme/tool'").size(), 1u);
}

// A registry that accepts and never answers costs one pinner one time-out, whatever the number of
// packages it is asked about; the packages then take their installed versions.
TEST_F(ProjectPins, ARegistryThatNeverAnswersIsAskedOncePerRun) {
    home.set_env("VO_REGISTRY_TIMEOUT_MS", "300");
    for (int i = 0; i < 3; ++i)
        web.enqueue("GET", "/v1/registry/packages/{}/{}",
                    vo::test::Reply::json(200, "{}").after(std::chrono::seconds(3)));
    const std::vector<quarn::core::InstalledPackage> store{installed("acme/a", "1.0.0"), installed("acme/b", "2.0.0"),
                                                           installed("acme/c", "3.0.0")};
    auto p = pinner("20.5", {}, store);
    const auto start = std::chrono::steady_clock::now();
    for (const auto* name : {"acme/a", "acme/b", "acme/c"}) {
        SCOPED_TRACE(name);
        const auto pin = p.pin(name, std::nullopt);
        EXPECT_EQ(pin.kind, q::PinKind::Installed);
        EXPECT_FALSE(pin.version.empty());
        // A package that was not asked is not reported with the request of the one that was.
        if (std::string_view(name) != "acme/a") {
            EXPECT_EQ(pin.detail.find("acme/a"), std::string::npos) << pin.detail;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(web.count("GET", "/v1/registry/packages/{}/{}"), 1u);
}

// A registry that sends the head of its answer and then stalls reached the time limit as surely as
// one that never answers: the first package reports the body that did not read, and the others of
// the run are not asked.
TEST_F(ProjectPins, ARegistryThatStallsAfterTheHeadIsAskedOncePerRun) {
    home.set_env("VO_REGISTRY_TIMEOUT_MS", "300");
    for (int i = 0; i < 4; ++i)
        web.enqueue("GET", "/v1/registry/packages/{}/{}",
                    vo::test::Reply::json(200, R"({"versions":[]})").stall_after(3, std::chrono::seconds(3)));
    const std::vector<const char*> names{"acme/a", "acme/b", "acme/c", "acme/d"};
    std::vector<quarn::core::InstalledPackage> store;
    for (const auto* name : names) store.push_back(installed(name, "1.0.0"));
    auto p = pinner("20.5", {}, store);
    for (const auto* name : names) {
        SCOPED_TRACE(name);
        const auto pin = p.pin(name, std::nullopt);
        EXPECT_EQ(pin.kind, q::PinKind::Installed);
        EXPECT_EQ(pin.version, "1.0.0");
        if (std::string_view(name) == "acme/a") {
            EXPECT_TRUE(pin.detail.starts_with(
                fmt::format("Failed to parse registry data: error reading response body for url ({}/packages/acme/a): ",
                            product.url())))
                << pin.detail;
        } else {
            // What the registry did, without the request that met it.
            EXPECT_TRUE(
                pin.detail.starts_with("Failed to connect to registry: 'vostrelle' gave no answer to an "
                                       "earlier request of this run and was not asked again (Operation "
                                       "timed out after "))
                << pin.detail;
            EXPECT_EQ(pin.detail.find("acme/a"), std::string::npos) << pin.detail;
            EXPECT_EQ(pin.status, std::nullopt);
        }
    }
    EXPECT_EQ(web.count("GET", "/v1/registry/packages/{}/{}"), 1u);
}

// The sign-in's tokens were renewed after the run's registry set was built: the registry that
// refuses the old token is asked again, once, with the current one.
TEST_F(ProjectPins, ARefusedTokenIsRetriedOnceWithTheCurrentOne) {
    product.publish({.name = "acme/tool", .vers = "1.0.0"});
    int built = 0;
    auto p =
        pinner_over(std::make_shared<q::RunRegistries>([&]() -> std::expected<quarn::core::RegistrySet, std::string> {
                        if (++built == 1) {
                            auto stale = vo::api::read_credentials_internal();
                            EXPECT_TRUE(stale && *stale);
                            auto credentials = **stale;
                            credentials.access_token = "retired";
                            EXPECT_TRUE(vo::api::store_credentials_internal(credentials));
                            auto set = q::build_registry_set();
                            credentials.access_token = "a0";
                            EXPECT_TRUE(vo::api::store_credentials_internal(credentials));
                            return set;
                        }
                        return q::build_registry_set();
                    }),
                    "20.5");
    const auto pin = p.pin("acme/tool", std::nullopt);
    EXPECT_EQ(pin.kind, q::PinKind::Suited);
    EXPECT_EQ(pin.version, "1.0.0");
    EXPECT_EQ(built, 2);
    EXPECT_EQ(web.count("GET", "/v1/registry/packages/{}/{}"), 2u);
}

// Exact versions not in the store, behind a registry that gives no answer, sends a head and stalls,
// answers an error status or has not the version: the manifest pins each as written and asks
// nothing, the required-variable check's reading goes without them, and the sync fails naming what
// the registry did. The sync asks the check's questions again through the run's record, so no
// question goes twice to the registry, and one without an answer is asked once in all. An installed
// exact version is never asked about.
TEST_F(ProjectPins, AnExactVersionIsPinnedAsWrittenAndASyncThatCannotFetchItFails) {
    home.set_env("VO_REGISTRY_TIMEOUT_MS", "300");
    install("acme/e", "1.0", runtime_of("1.0"));
    struct Case {
        std::string_view what;
        vo::test::Reply reply;
        std::string_view said;
        std::size_t asks;
    };
    const Case cases[] = {
        {"no answer", vo::test::Reply::json(200, "{}").after(std::chrono::seconds(3)), "Operation timed out after ", 1},
        {"a head, then a stall", vo::test::Reply::json(200, R"({"builds":[]})").stall_after(3, std::chrono::seconds(3)),
         "Operation timed out after ", 1},
        // An error status, or "not found", is the answer about that package alone: each is asked once.
        {"an error status", vo::test::Reply::json(503, R"({"error":"down"})"), "HTTP status 503 Service Unavailable",
         3},
        {"not found", vo::test::Reply::json(404, R"({"error":"not found"})"), "' not found in registry", 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = [reply = c.reply](const vo::test::RecordedRequest&) { return reply; };
        web.route("GET", "/v1/registry/packages/{}/{}", answer, vo::test::Auth::None);
        web.route("GET", "/v1/registry/packages/{}/{}/{}", answer, vo::test::Auth::None);
        const auto registry_requests = [&] {
            return web.count("GET", "/v1/registry/packages/{}/{}") + web.count("GET", "/v1/registry/packages/{}/{}/{}");
        };
        const auto asked = [&, before = registry_requests()] { return registry_requests() - before; };
        const std::vector<std::string> specs{"acme/e@1.0", "acme/a@1.0", "acme/b@1.0", "acme/c@1.0"};
        const auto project = add_project(fmt::format("x-{}", ++n), specs);
        q::PackageRun run(project);

        // The required-variable check's reading: the installed one only.
        auto resolved = q::resolve_specs(specs, run);
        ASSERT_TRUE(resolved) << resolved.error().message;
        ASSERT_EQ(resolved->size(), 1u);
        EXPECT_EQ((*resolved)[0].name, "acme/e");
        EXPECT_EQ(asked(), c.asks);

        // The manifest: each version as written, nothing left out, nothing asked.
        std::vector<q::LeftOutPackage> left_out;
        auto dir = launch::setup_project_dir(project, launch::DevOverrides::Ignore, launch::configured_registries(),
                                             run.pinner(), &left_out);
        ASSERT_TRUE(dir) << dir.error().message;
        EXPECT_TRUE(vo::test::read_file(*dir / "quarn.toml")
                        .ends_with("\n[dependencies]\n\"acme/e\" = \"1.0\"\n\"acme/a\" = \"1.0\"\n"
                                   "\"acme/b\" = \"1.0\"\n\"acme/c\" = \"1.0\"\n"));
        EXPECT_TRUE(left_out.empty());

        // The sync cannot get them and says what the registry did.
        auto synced = launch::sync_project_packages(*dir, run);
        ASSERT_FALSE(synced);
        EXPECT_EQ(synced.error().code, vo::model::ErrorCode::PackageError);
        EXPECT_TRUE(synced.error().message.starts_with(
            fmt::format("Failed to install packages for project '{}': Failed to resolve acme/", project.name)))
            << synced.error().message;
        EXPECT_NE(synced.error().message.find(c.said), std::string::npos) << synced.error().message;
        EXPECT_EQ(asked(), c.asks);
    }
    EXPECT_EQ(web.count("GET", "/v1/registry/packages/acme/e/{}"), 0u);
    EXPECT_EQ(stored("a"), std::set<std::string>{});
}

// The sync of a run asks through the run's record too: once the run has met the registry's
// silence, a manifest naming versions that are not installed fails at once, its lookups not asked.
TEST_F(ProjectPins, TheSyncOfARunAsksThroughItsRecord) {
    home.set_env("VO_REGISTRY_TIMEOUT_MS", "300");
    const auto project = add_project("p-sync", {});
    q::PackageRun run(project);
    auto dir =
        launch::setup_project_dir(project, launch::DevOverrides::Ignore, launch::configured_registries(), run.pinner());
    ASSERT_TRUE(dir) << dir.error().message;
    web.route(
        "GET", "/v1/registry/packages/{}/{}",
        [](const vo::test::RecordedRequest&) {
            return vo::test::Reply::json(200, "{}").after(std::chrono::seconds(3));
        },
        vo::test::Auth::None);
    EXPECT_FALSE(run.registries().get_versions("acme/other"));
    vo::test::write_file(*dir / "quarn.toml",
                         "[package]\npath = \"local/w\"\nname = \"W\"\nversion = \"0.1.0\"\n"
                         "[dependencies]\n\"acme/a\" = \"1.0\"\n\"acme/b\" = \"1.0\"\n");
    const auto asked = web.requests().size();

    auto synced = launch::sync_project_packages(*dir, run);
    ASSERT_FALSE(synced);
    EXPECT_NE(synced.error().message.find("'vostrelle' gave no answer to an earlier request of this run and was not "
                                          "asked again"),
              std::string::npos)
        << synced.error().message;
    EXPECT_EQ(web.requests().size(), asked);
}

}  // namespace
