#pragma once
// The set-up of an end-to-end test of installed packages through the real
// window: the quarn fixture (a signed-in user, the product's registry and an
// archive host to publish to), an account that takes the new projects, the
// product's web service taking launch reports and a checking-in Linux
// Houdini 20.5.332; the window is opened when the test has published.
//
//   class PackageUseE2E : public vo::test::PackageWindowTest {};
//   TEST_F(PackageUseE2E, Works) {
//       publish("acme/pyro-kit", "1.2.1");
//       ASSERT_NO_FATAL_FAILURE(open_window("package_use_e2e", 15s));
//       auto& w = *window;
//       auto launched = invoke("launch_project", {{"projectId", id}});
//   }

#include "commands/quarn/quarn_fixture.hpp"
#include "support/app_calls.hpp"
#include "support/app_window.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_projects.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vo::test {

class PackageWindowTest : public QuarnTest {
protected:
    void SetUp() override {
        QuarnTest::SetUp();
        // The account takes the new projects, so no failed push covers the status line.
        account.emplace(web);
        web.route_json("POST", "/v1/activity/launch", 200, "{}");
        houdini.add_checking_in_linux_houdini("20.5.332");
    }

    // Opens the window (its pictures under `shots`) once the user shows as
    // signed in, with its Houdini found; a Houdini it launches runs for
    // `linger` unless its session is ended first. `extra` (NAME=value) goes
    // into the application's environment too.
    void open_window(const std::string& shots, std::chrono::milliseconds linger,
                     const std::vector<std::string>& extra = {}) {
        std::vector<std::string> env{"FAKE_HOUDINI_LINGER_MS=" + std::to_string(linger.count())};
        env.insert(env.end(), extra.begin(), extra.end());
        window.emplace(home, shots, env);
        ASSERT_TRUE(window->present("[data-testid=user-name]", std::chrono::seconds(30))) << window->body();
        ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {houdini.root().string()}}}).contains("ok"));
    }

    // A command through the window's IPC bridge, and one through the remote control API.
    nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args) {
        return ipc_call(window->driver, cmd, args);
    }
    nlohmann::json remote(const std::string& cmd, const nlohmann::json& args) {
        return remote_call(window->driver, cmd, args);
    }

    // Refreshes Installed until Clean up offers `count`, then opens it and returns what it lists.
    static nlohmann::json clean_up_list(AppWindow& w, int count) {
        const std::string label = "Clean up " + std::to_string(count);
        const bool offered = w.refresh_until(
            "return [...document.querySelectorAll('[data-view=installed] button')].some(b => b.textContent === " +
            nlohmann::json(label).dump() + ");");
        EXPECT_TRUE(offered) << w.body();
        if (!offered || !w.click_button("[data-view=installed]", label)) return nullptr;
        EXPECT_TRUE(w.present("[role=alertdialog]", std::chrono::seconds(10)));
        return w.driver.execute(
            "return [...document.querySelectorAll('[role=alertdialog] li')].map(e => e.textContent);");
    }

    FakeHoudiniTree houdini{home.root() / "apps"};
    std::optional<FakeProjects> account;
    std::optional<AppWindow> window;
};

}  // namespace vo::test
