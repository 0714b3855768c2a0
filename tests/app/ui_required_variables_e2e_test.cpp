// A package that needs the project to give a variable a value, through the
// real application and its embedded web UI against the product's loopback
// registry: the project's preparation is refused and says to set the value on
// the package's card; the project form shows the variable as a required field
// on that package's row, marked until it has a value; once it is filled and
// saved, the project prepares and launches. A picture of the form before and
// after is saved under the test's output folder for a reviewer.

#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/desktop_session.hpp"
#include "support/package_window_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using vo::test::embeds_web_ui;

class UiRequiredVariablesE2E : public vo::test::PackageWindowTest {};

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

}  // namespace
