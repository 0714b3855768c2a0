// A package that needs the project to give a variable a value, through the
// real application and its embedded web UI against the product's loopback
// registry: the project's preparation is refused and says to set the value on
// the package's card; the project form shows the variable as a required field
// on that package's row, marked until it has a value; once it is filled and
// saved, the project prepares and launches. The form reads the project as the
// launch does (a variable the project switches off is not set) and asks the
// registry only about the packages the project selects: nothing while a spec
// is typed, nothing for a spec typed in a form that is cancelled. Pictures of
// the form are saved under the test's output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/package_window_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using vo::test::embeds_web_ui;

class UiRequiredVariablesE2E : public vo::test::PackageWindowTest {
protected:
    // The registry requests about one package: its versions, or one of its builds.
    std::size_t registry_asked_about(const std::string& name) const {
        const std::string at = "/v1/registry/packages/" + name;
        std::size_t n = 0;
        for (const auto& r : web.requests())
            if (r.path == at || r.path.starts_with(at + "/")) ++n;
        return n;
    }

    static bool open_edit(vo::test::AppWindow& w, const std::string& project) {
        return w.menu_item("More actions for " + project, "Edit") && w.present("[role=dialog] #project-form", 20s);
    }
};

TEST_F(UiRequiredVariablesE2E, TheFormShowsAPackagesRequiredVariableOnItsRowAndFillingItLetsTheLaunchGo) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/tool", "1.0.0",
            "[runtime.TOOL_LICENSE]\nmethod = \"set\"\nrequired = true\n"
            "[runtime.TOOL_MODE]\nmethod = \"set\"\nrequired = true\nvalue = \"fast\"\n");
    publish("acme/plain", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(open_window("ui_required_variables_e2e", 20s));
    auto& w = *window;
    ASSERT_FALSE(vo::test::create_project(w.driver, "Licensed", "20.5.332", {"acme/plain", "acme/tool"}).empty());
    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Licensed']")) << w.body();

    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Licensed']"));
    ASSERT_TRUE(w.shows("article[aria-label='Licensed']", "missing a required package variable: TOOL_LICENSE", 30s))
        << w.body();

    ASSERT_TRUE(w.driver.click("[aria-label='More actions for Licensed']"));
    ASSERT_TRUE(w.present("[role=menu] [role=menuitem]")) << w.body();
    ASSERT_EQ(
        w.driver.execute("const i = [...document.querySelectorAll('[role=menu] [role=menuitem]')]"
                         ".find(e => e.textContent.trim() === 'Edit'); if (!i) return false; i.click(); return true;"),
        json(true));
    // The field sits on acme/tool's row, marked; the variable with a value of the package's own and
    // the other package need nothing.
    const std::string field = "[data-testid=required-variable][data-key=TOOL_LICENSE]";
    ASSERT_TRUE(w.present(field + "[data-missing]", 30s)) << w.body();
    EXPECT_EQ(
        w.driver.execute("return document.querySelectorAll('[role=dialog] [data-testid=required-variable]').length;"),
        json(1));
    EXPECT_EQ(w.driver.execute("const f = document.querySelector('#package-1-variable-TOOL_LICENSE');"
                               "return [f.closest('li').querySelector('[aria-label]').getAttribute('aria-label'),"
                               " f.getAttribute('aria-invalid')];"),
              json({"Package 2", "true"}));
    EXPECT_TRUE(w.shows("[role=dialog]", "Required: acme/tool needs a value for TOOL_LICENSE.")) << w.body();
    // The first picture after the field came can still hold the frame painted before it; the second shows it.
    w.shot("01-required-field-marked");
    w.shot("01-required-field-marked");

    ASSERT_TRUE(w.driver.type("#package-1-variable-TOOL_LICENSE", "site-42"));
    ASSERT_TRUE(w.gone(field + "[data-missing]", 5s)) << w.body();
    w.shot("02-required-field-filled");
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.gone("[role=dialog]", 20s)) << w.body();
    const auto projects = invoke("get_projects", json::object());
    ASSERT_EQ(projects["ok"][0]["envVars"], json({{"TOOL_LICENSE", "site-42"}})) << projects;

    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Licensed'], [aria-label='Launch Licensed']")) << w.body();
    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Licensed'], [aria-label='Launch Licensed']"));
    ASSERT_TRUE(w.shows("body", "Licensed launched", 60s)) << w.body();
    w.shot("03-launched");
    EXPECT_EQ(invoke("sessions_list", json::object())["ok"].size(), 1u);
}

TEST_F(UiRequiredVariablesE2E, TheFormAsksTheRegistryAboutATypedSpecOnlyOnceItIsCommittedAndNeverForACancelledOne) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/plain", "1.0.0");
    publish("acme/tool", "1.0.0", "[runtime.TOOL_LICENSE]\nmethod = \"set\"\nrequired = true\n");
    publish("acme/tools", "1.0.0", "[runtime.TOOLS_SITE]\nmethod = \"set\"\nrequired = true\n");
    publish("acme/fx-scripts", "1.0.0");
    ASSERT_NO_FATAL_FAILURE(open_window("ui_package_discovery_e2e", 20s));
    auto& w = *window;
    ASSERT_FALSE(vo::test::create_project(w.driver, "Typed", "20.5.332", {"acme/plain"}).empty());
    ASSERT_TRUE(w.present_after_refresh("article[aria-label='Typed']")) << w.body();
    ASSERT_TRUE(open_edit(w, "Typed")) << w.body();
    // The stored package is asked about at once, and installed.
    ASSERT_TRUE(vo::test::poll_until([&] { return std::filesystem::exists(store_dir() / "plain@1.0.0"); }, 20s));
    std::this_thread::sleep_for(500ms);
    const int downloads = host.requests();

    // Typing with pauses longer than the form's rest asks nothing: "acme/tool" is not the package meant.
    ASSERT_TRUE(w.click_button("[role=dialog]", "+ Type a spec"));
    const std::string row = "[aria-label='Package 2']";
    ASSERT_TRUE(w.present(row, 10s));
    ASSERT_TRUE(w.driver.click(row));
    for (const char* text : {"acme/", "acme/tool", "acme/tools"}) {
        ASSERT_TRUE(w.driver.type(row, text));
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(registry_asked_about("acme/tool"), 0u);
    EXPECT_EQ(registry_asked_about("acme/tools"), 0u);
    EXPECT_EQ(host.requests(), downloads);

    // Enter commits the spec: the form asks about it, shows its required field, and stays open.
    ASSERT_EQ(w.driver.execute("document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown',"
                               " {key: 'Enter', bubbles: true, cancelable: true})); return true;",
                               json::array({row})),
              json(true));
    ASSERT_TRUE(w.present("[data-testid=required-variable][data-key=TOOLS_SITE][data-missing]", 30s)) << w.body();
    EXPECT_GT(registry_asked_about("acme/tools"), 0u);
    EXPECT_EQ(registry_asked_about("acme/tool"), 0u);
    EXPECT_TRUE(std::filesystem::exists(store_dir() / "tools@1.0.0"));
    EXPECT_FALSE(std::filesystem::exists(store_dir() / "tool@1.0.0"));
    w.shot("01-committed-spec-asked");

    // A spec typed in a form that is then cancelled is never asked about; Cancel asks first.
    ASSERT_TRUE(w.click_button("[role=dialog]", "+ Type a spec"));
    const std::string third = "[aria-label='Package 3']";
    ASSERT_TRUE(w.present(third, 10s));
    ASSERT_TRUE(w.driver.click(third));
    ASSERT_TRUE(w.driver.type(third, "acme/fx-scripts"));
    std::this_thread::sleep_for(1500ms);
    const int before_cancel = host.requests();
    // A real click: the focus leaves the field for Cancel as a user's does.
    ASSERT_TRUE(w.driver.click("[role=dialog] [data-dialog-footer] [data-closes-form]"));
    ASSERT_TRUE(w.shows("[role=alertdialog]", "Discard your changes?", 10s)) << w.body();
    EXPECT_TRUE(w.present("[role=dialog] #project-form", 1s));
    w.shot("02-cancel-asks");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(w.click_button("[role=alertdialog]", "Discard"));
    ASSERT_TRUE(w.gone("[role=dialog]", 10s)) << w.body();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(registry_asked_about("acme/fx-scripts"), 0u);
    EXPECT_EQ(host.requests(), before_cancel);
    EXPECT_FALSE(std::filesystem::exists(store_dir() / "fx-scripts@1.0.0"));
    const auto projects = invoke("get_projects", json::object());
    EXPECT_EQ(projects["ok"][0]["packageIds"], json({"acme/plain"})) << projects;
}

TEST_F(UiRequiredVariablesE2E, AVariableTheProjectSwitchesOffIsMarkedAndFillingItSwitchesItOnSoTheLaunchGoes) {
    if (!embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/tool", "1.0.0", "[runtime.TOOL_LICENSE]\nmethod = \"set\"\nrequired = true\n");
    ASSERT_NO_FATAL_FAILURE(open_window("ui_switched_off_variable_e2e", 20s));
    auto& w = *window;
    const auto created = remote("create_project", {{"request",
                                                    {{"name", "Switched"},
                                                     {"houdiniVersion", "20.5.332"},
                                                     {"includeDefaultPackage", false},
                                                     {"packageIds", {"acme/tool"}},
                                                     {"envVars", {{"TOOL_LICENSE", "stale"}, {"OTHER", "1"}}},
                                                     {"disabledEnvVars", {"TOOL_LICENSE"}}}}});
    ASSERT_EQ(created["status"], 200) << created;
    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Switched']")) << w.body();

    // The launch's check reads the variable as not set...
    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Switched']"));
    ASSERT_TRUE(w.shows("article[aria-label='Switched']", "missing a required package variable: TOOL_LICENSE", 30s))
        << w.body();

    // ...and so does the form: the field is empty and marked, and says why.
    ASSERT_TRUE(open_edit(w, "Switched")) << w.body();
    const std::string field = "[data-testid=required-variable][data-key=TOOL_LICENSE]";
    ASSERT_TRUE(w.present(field + "[data-missing][data-switched-off]", 30s)) << w.body();
    EXPECT_EQ(w.driver.execute("return document.querySelector('#package-0-variable-TOOL_LICENSE').value;"), json(""));
    EXPECT_TRUE(w.shows("[role=dialog]", "The project switches TOOL_LICENSE off")) << w.body();
    w.shot("01-switched-off-field-marked");
    w.shot("01-switched-off-field-marked");

    ASSERT_TRUE(w.driver.type("#package-0-variable-TOOL_LICENSE", "site-42"));
    ASSERT_TRUE(w.gone(field + "[data-missing]", 5s)) << w.body();
    w.shot("02-switched-off-field-filled");
    ASSERT_TRUE(w.driver.click("[role=dialog] button[type=submit]"));
    ASSERT_TRUE(w.gone("[role=dialog]", 20s)) << w.body();
    const auto projects = invoke("get_projects", json::object());
    EXPECT_EQ(projects["ok"][0]["envVars"], json({{"TOOL_LICENSE", "site-42"}, {"OTHER", "1"}})) << projects;
    EXPECT_EQ(projects["ok"][0]["disabledEnvVars"], json::array()) << projects;

    ASSERT_TRUE(w.present_after_refresh("[aria-label='Prepare Switched'], [aria-label='Launch Switched']")) << w.body();
    ASSERT_TRUE(w.driver.click("[aria-label='Prepare Switched'], [aria-label='Launch Switched']"));
    ASSERT_TRUE(w.shows("body", "Switched launched", 60s)) << w.body();
    w.shot("03-launched");
    EXPECT_EQ(invoke("sessions_list", json::object())["ok"].size(), 1u);
}

}  // namespace
