/*
 * Checks what package discovery reports from installed manifests: the environment variables of
 * their runtime tables and the names of their hook scripts. The fixture installs packages into a
 * temp store, discovery turns specs into a list of variables, and the same manifests then go
 * through a run's collection, where the package root is put into values. A separate test feeds a
 * parsed manifest straight to the function that picks among conditional values, so it needs no
 * store.
 */
#include "commands/quarn/hooks/discovery.hpp"
#include "foundation/json/json_writer.hpp"
#include "quarn/package/manifest.hpp"
#include "quarn_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace q = vo::commands::quarn;

class PackageDiscovery : public vo::test::QuarnTest {};

// MAC_ONLY has a value for macOS alone and so drops out of the expected list, while LICENSE has no
// value at all but is required, and is reported with an empty one.
constexpr std::string_view kRuntime =
    "[runtime.TOOLS_PY]\nmethod = \"prepend\"\nvalue = \"$QUARN_PACKAGE_ROOT/python\"\n"
    "[runtime.BRACED]\nmethod = \"set\"\nvalue = \"${QUARN_PACKAGE_ROOT}/x\"\n"
    "[runtime.LICENSE]\nmethod = \"set\"\nrequired = true\n"
    "[runtime.SOURCE]\nmethod = \"append\"\nvalue = [{ when = { install_source = \"dev\" }, set = \"d\" }, "
    "{ when = { install_source = \"registry\" }, set = \"r\" }]\n"
    "[runtime.MAC_ONLY]\nmethod = \"set\"\nvalue = [{ when = { os = \"macos\" }, set = \"m\" }]\n"
    "[scripts]\nvo_setup = { cmd = [{ when = { os = \"windows\" }, set = \"x\" }] }\nvo_prepare = \"true\"\n";

TEST_F(PackageDiscovery, ReportsDeclaredVariablesAndHooksInSpecOrder) {
    install("acme/tools", "1.0.0", kRuntime);
    install("acme/plain", "1.0.0");
    const auto root = (store_dir() / "tools@1.0.0").string();

    auto found = q::quarn_discover_packages({"acme/plain@1.0.0", "acme/tools@1.0.0"}, std::nullopt);
    ASSERT_TRUE(found) << found.error().message;
    // The runtime table comes back in name order from the manifest reader.
    const std::vector<q::PackageEnvVar> unexpanded{
        {"BRACED", "set", "${QUARN_PACKAGE_ROOT}/x", "acme/tools", false},
        {"LICENSE", "set", "", "acme/tools", true},
        {"SOURCE", "append", "r", "acme/tools", false},
        {"TOOLS_PY", "prepend", "$QUARN_PACKAGE_ROOT/python", "acme/tools", false},
    };
    EXPECT_EQ(found->env_vars, unexpanded);
    // vo_setup has a command for Windows only and is still listed, and acme/plain gets no entry
    // because it declares no hooks.
    EXPECT_EQ(nlohmann::json(vo::foundation::json::write_value(*found)).at("hooks"),
              nlohmann::json::parse(R"({"acme/tools": ["vo_prepare", "vo_setup"]})"));

    // A run's collection, as a preparation makes it, puts each package's root in.
    vo::db::Project project;
    project.id = "p-1";
    project.include_default_package = false;
    q::PackageRun run(project);
    auto substituted = q::collect_env_vars_for_specs({"acme/tools@1.0.0"}, run, q::SubstituteRoot::Yes);
    ASSERT_TRUE(substituted);
    ASSERT_EQ(substituted->size(), 4u);
    // Only the unbraced $QUARN_PACKAGE_ROOT is replaced; the braced spelling passes through
    // unchanged even with SubstituteRoot::Yes.
    EXPECT_EQ((*substituted)[0].value, "${QUARN_PACKAGE_ROOT}/x");
    EXPECT_EQ((*substituted)[3].value, root + "/python");

    auto empty = q::quarn_discover_packages({}, std::nullopt);
    ASSERT_TRUE(empty);
    // With no specs both keys are still written, as an empty array and an empty object.
    EXPECT_EQ(vo::foundation::json::write_value(*empty), nlohmann::json::parse(R"({"envVars": [], "hooks": {}})"));
}

TEST(DiscoveryBranches, ADevFolderTakesTheDevBranchAndAnEmptyConditionWins) {
    auto manifest = quarn::package::manifest::parse_manifest_str(
        "[package]\npath = \"acme/t\"\nname = \"T\"\nversion = \"1.0.0\"\n"
        "[runtime.A]\nmethod = \"set\"\nvalue = [{ when = { install_source = \"dev\" }, set = \"d\" }, "
        "{ when = { install_source = \"registry\" }, set = \"r\" }]\n"
        "[runtime.B]\nmethod = \"set\"\nvalue = [{ when = { os = \"linux\" }, set = \"l\" }, { set = \"any\" }, "
        "{ when = { install_source = \"dev\" }, set = \"d\" }]\n");
    ASSERT_TRUE(manifest);
    for (bool is_dev : {true, false}) {
        std::vector<q::PackageEnvVar> out;
        q::push_manifest_env_vars(*manifest, "/r", q::SubstituteRoot::No, is_dev, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].value, is_dev ? "d" : "r");
        // The entry without a condition wins for both values of is_dev, over the Linux entry
        // before it and the dev entry after it.
        EXPECT_EQ(out[1].value, "any");
    }
}

}  // namespace
