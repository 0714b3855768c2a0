#pragma once
// Calls into the running application of an end-to-end test: a command through
// the page's IPC bridge, or through the remote control API with the token the
// application hands its own page.
//
//   auto reply = vo::test::ipc_call(driver, "get_projects", json::object());   // {"ok": …} or {"error": …}
//   auto answer = vo::test::remote_call(driver, "get_projects", json::object()); // {"status": 200, "body": …}
//   const std::string id = vo::test::create_project(driver, "Shot", "21.0", {"acme/tools@1.0.0"});

#include "support/desktop_session.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vo::test {

inline nlohmann::json ipc_call(WebDriver& driver, const std::string& cmd, const nlohmann::json& args) {
    auto text = driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.vo_ipc.postMessage({kind: 'invoke', cmd: arguments[0], args: arguments[1]})"
        "  .then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
        nlohmann::json::array({cmd, args}));
    return nlohmann::json::parse(text.get<std::string>());
}

inline nlohmann::json remote_call(WebDriver& driver, const std::string& command, const nlohmann::json& args) {
    auto config = ipc_call(driver, "get_remote_api_config", nlohmann::json::object()).at("ok");
    httplib::Client client("127.0.0.1", config.at("port").get<int>());
    auto res = client.Post("/v1/invoke", {{"Authorization", "Bearer " + config.at("token").get<std::string>()}},
                           nlohmann::json{{"command", command}, {"args", args}}.dump(), "application/json");
    if (!res) return nlohmann::json{{"transport", httplib::to_string(res.error())}};
    return nlohmann::json{{"status", res->status}, {"body", nlohmann::json::parse(res->body, nullptr, false)}};
}

// A personal project made through the remote control API, without the
// default package; its id, or "" (and a failed expectation) when refused.
inline std::string create_project(WebDriver& driver, const std::string& name, const std::string& houdini_version,
                                  const nlohmann::json& package_ids = nlohmann::json::array()) {
    auto created = remote_call(driver, "create_project",
                               {{"request",
                                 {{"name", name},
                                  {"houdiniVersion", houdini_version},
                                  {"includeDefaultPackage", false},
                                  {"packageIds", package_ids}}}});
    EXPECT_EQ(created["status"], 200) << created;
    return created["body"].is_object() ? created["body"].value("id", "") : "";
}

}  // namespace vo::test
