#pragma once
// The set-up of an end-to-end launch test on the macOS layer, through its
// stand-ins: a temp home whose user "ada" is signed in, the product's web
// service taking launch reports, its registry (which wants the user's token),
// a host for package archives and a checking-in Houdini FX 20.5.332; then the
// application itself, started when the test has laid out the rest.
//
//   class LaunchE2E : public vo::test::MacLaunchTest {};
//   TEST_F(LaunchE2E, Launches) {
//       product.publish({...});
//       ASSERT_NO_FATAL_FAILURE(start_app());
//       auto launched = remote("launch_project", {{"project_id", id}});
//   }

#include "support/app_calls.hpp"
#include "support/archive_host.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vo::test {

// How MacLaunchTest starts the application.
struct AppStart {
    // NAME=value, last in the application's environment (see app_env).
    std::vector<std::string> env;
    // Wait until the window's start-up check of the stored sign-in has asked
    // for the profile, so the user's token is the renewed one.
    bool await_sign_in_check = true;
};

class MacLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.set_env("VO_HOST_PLATFORM", "macos");
        web.route_json("POST", "/v1/activity/launch", 200, "{}");
        ASSERT_TRUE(sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
        houdini = tree.add_checking_in_houdini_fx("20.5.332");
    }

    // Starts the application on this home, waits for its page, and points its
    // Houdini search at the tree.
    void start_app(const AppStart& start = {}) {
        x.emplace();
        driver.emplace(VO_APP_EXE, std::vector<std::string>{"--automation"}, app_env(home, *x, start.env));
        ASSERT_TRUE(page_rendered(*driver));
        if (start.await_sign_in_check) {
            ASSERT_TRUE(session_checked_at_start(web));
        }
        ASSERT_TRUE(invoke("set_houdini_search_paths", {{"paths", {tree.root().string()}}}).contains("ok"));
    }

    // A command through the page's IPC bridge, and one through the remote control API.
    nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args) { return ipc_call(*driver, cmd, args); }
    nlohmann::json remote(const std::string& cmd, const nlohmann::json& args) {
        return remote_call(*driver, cmd, args);
    }

    TempHome home;
    FakeWebService web;
    FakeRegistry product{web, "/v1/registry", Auth::Bearer};
    ArchiveHost host;
    FakeHoudiniTree tree{home.root() / "apps"};
    // The Houdini FX 20.5.332 program of the tree.
    std::filesystem::path houdini;
    std::optional<Xvfb> x;
    std::optional<WebDriver> driver;
};

}  // namespace vo::test
