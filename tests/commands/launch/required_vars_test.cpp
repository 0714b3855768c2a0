#include "commands/launch/required_vars.hpp"

#include "../quarn/quarn_fixture.hpp"
#include "db/db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vo::commands::launch {
namespace {

using model::AppError;
using model::ErrorCode;

// The id is fixed because tests look for "p-1" in the collector's record and in the log line. The
// default package is left out, so the packages passed in are the whole list.
db::Project project_needing(std::vector<std::string> packages, db::EnvVars vars = {}) {
    db::Project project;
    project.id = "p-1";
    project.name = "Wave";
    project.include_default_package = false;
    project.package_ids = std::move(packages);
    project.env_vars = std::move(vars);
    return project;
}

// A collector that answers with `vars` and records what it was asked.
EnvVarCollector answering(std::vector<quarn::PackageEnvVar> vars, std::vector<std::string>* asked) {
    // The collector returns a copy of its answer, so it can be called more than once. It keeps a
    // bare pointer to the record, which must outlive it.
    return [vars = std::move(vars), asked](
               std::string_view id,
               std::span<const std::string> specs) -> std::expected<std::vector<quarn::PackageEnvVar>, AppError> {
        asked->push_back(std::string(id));
        asked->insert(asked->end(), specs.begin(), specs.end());
        return vars;
    };
}

TEST(RequiredEnvVars, UnfilledRequiredVariables) {
    struct Case {
        std::string_view name;
        std::vector<quarn::PackageEnvVar> declared;
        db::EnvVars project;
        std::vector<MissingEnvVar> want;
    };
    // A declared row reads as key, method, default, package and required flag. In the byte order
    // case "Zeta/z" wins over "acme/a" and "zeta/z", since capital Z (0x5A) sorts before the
    // lower-case letters (from 0x61).
    const Case cases[] = {
        {"a default satisfies the package whatever the project sets",
         {{"KEY", "set", "fallback", "acme/a", true}},
         {{"KEY", ""}},
         {}},
        {"not required", {{"KEY", "set", "", "acme/a", false}}, {}, {}},
        {"spaces only (Unicode too) count as unset",
         {{"KEY", "set", " \u3000", "acme/a", true}},
         {{"KEY", " \t\u00a0"}},
         {{"KEY", "acme/a"}}},
        {"the project fills it", {{"KEY", "set", "", "acme/a", true}}, {{"KEY", "x"}}, {}},
        {"one entry per key, the first package in byte order",
         {{"KEY", "set", "", "zeta/z", true}, {"KEY", "set", "", "Zeta/z", true}, {"KEY", "set", "", "acme/a", true}},
         {},
         {{"KEY", "Zeta/z"}}},
        {"sorted by key", {{"B", "set", "", "p", true}, {"A", "set", "", "q", true}}, {}, {{"A", "q"}, {"B", "p"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfilled_required(c.declared, c.project), c.want);
    }
}

TEST(RequiredEnvVars, MessagesNameEachMissingVariable) {
    const std::vector<MissingEnvVar> one{{"API_KEY", "acme/a"}};
    EXPECT_EQ(describe_missing_required(one),
              "This project is missing a required package variable: API_KEY (from acme/a). Open the project and set "
              "it on the package's card, where it is shown as a required field \u2014 or use that package's "
              "Configure\u2026 button if it has one.");
    // From two variables on, the wording turns plural and carries the count, and the entries
    // follow in the order given.
    const std::vector<MissingEnvVar> two{{"A", "q"}, {"B", "p"}};
    EXPECT_EQ(describe_missing_required(two),
              "This project is missing 2 required package variables: A (from q), B (from p). Open the project and "
              "set them on their package cards, where each is shown as a required field \u2014 or use a package's "
              "Configure\u2026 button if it has one.");
}

TEST(RequiredEnvVars, CheckFailsBeforeAnyWorkWithAValidationError) {
    std::vector<std::string> asked;
    // Disabled variables count as unset; disabled packages are not asked about.
    auto project = project_needing({"acme/a@1.0.0", "acme/off"}, {{"API_KEY", "secret"}});
    project.disabled_env_vars = {"API_KEY"};
    project.disabled_package_ids = {"acme/off"};
    auto checked = check_required_env_vars(project, answering({{"API_KEY", "set", "", "acme/a", true}}, &asked));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, ErrorCode::ValidationError);
    EXPECT_FALSE(checked.error().status.has_value());
    EXPECT_EQ(checked.error().details, nullptr);
    EXPECT_TRUE(checked.error().message.starts_with(
        "This project is missing a required package variable: API_KEY (from acme/a)."));
    // The spec reaches the collector with its version still attached, and the disabled package is
    // absent.
    EXPECT_EQ(asked, (std::vector<std::string>{"p-1", "acme/a@1.0.0"}));

    // With the variable enabled again its stored value counts, so the same declaration now passes.
    project.disabled_env_vars.clear();
    EXPECT_TRUE(
        check_required_env_vars(project, answering({{"API_KEY", "set", "", "acme/a", true}}, &asked)).has_value());
}

TEST(RequiredEnvVars, NothingIsCollectedForAProjectWithoutPackages) {
    std::vector<std::string> asked;
    // The collector would report an unfilled K, so a pass here shows that the check succeeded
    // without asking it.
    EXPECT_TRUE(
        check_required_env_vars(project_needing({}), answering({{"K", "set", "", "p", true}}, &asked)).has_value());
    EXPECT_TRUE(asked.empty());
}

TEST(RequiredEnvVars, ACollectionFailureSkipsTheCheckWithAWarning) {
    // The home comes first because the log capture writes into a folder below it.
    test::TempHome home;
    test::LogCapture log(home.root() / "logs");
    const EnvVarCollector failing =
        [](std::string_view,
           std::span<const std::string>) -> std::expected<std::vector<quarn::PackageEnvVar>, AppError> {
        return std::unexpected(AppError(ErrorCode::PackageError, "store locked"));
    };
    // The collector's error is not handed on: the check reports success, and the cause shows up in
    // the warning alone.
    EXPECT_TRUE(check_required_env_vars(project_needing({"acme/a"}), failing).has_value());
    EXPECT_EQ(log.messages("vostrelle_desktop_lib::launch::required_vars"),
              (std::vector<std::string>{"WARN Skipping required env var check for project p-1: store locked"}));
}

class RequiredEnvVarsOfPackages : public test::QuarnTest {};

TEST_F(RequiredEnvVarsOfPackages, AreReadFromTheInstalledManifests) {
    ASSERT_TRUE(db::initialize_db().has_value());
    install("acme/lic", "1.0.0", "[runtime.LICENSE]\nmethod = \"set\"\nrequired = true\n");
    quarn::PackageRun needing(project_needing({"acme/lic@1.0.0"}));
    auto checked = check_required_env_vars(needing);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, describe_missing_required(std::vector<MissingEnvVar>{{"LICENSE", "acme/lic"}}));
    // A fresh run is built from a project that has the value, since the first one was made from a
    // project without it.
    quarn::PackageRun filled(project_needing({"acme/lic@1.0.0"}, {{"LICENSE", "abc"}}));
    EXPECT_TRUE(check_required_env_vars(filled).has_value());
}

}  // namespace
}  // namespace vo::commands::launch
