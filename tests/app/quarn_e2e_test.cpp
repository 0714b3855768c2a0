// The package manager through the real application, signed in against a
// loopback product service whose registry wants the user's token: installed
// packages listed, opened (through a recording xdg-open) and removed over IPC
// and the remote API; the registry searched and asked for versions.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(QuarnE2E, ListsOpensRemovesAndSearchesPackagesWithTheUsersAccess) {
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    vo::test::FakeRegistry registry(web, "/v1/registry", vo::test::Auth::Bearer);
    ASSERT_TRUE(vo::test::sign_in(web));
    registry.publish({.name = "acme/tools", .vers = "1.0.0", .description = "Wave tools"});
    // This yanked version is what the version query further down must leave out, so that 1.0.0
    // alone comes back.
    registry.publish({.name = "acme/tools", .vers = "1.1.0", .yanked = true});

    // An installed package here is a directory called name@version with a manifest inside. It is
    // written by hand, so listing, opening and removing do not depend on the registry.
    const auto store = home.home() / ".quarn" / "packages";
    vo::test::write_file(store / "tools@1.0.0" / "quarn.toml",
                         "[package]\npath = \"acme/tools\"\nname = \"Tools\"\nversion = \"1.0.0\"\n");
    const auto bin = home.root() / "bin";
    const auto opened = home.root() / "opened.txt";
    // The script appends its first argument and a newline to opened.txt. Appending means a second
    // launch would add a second line and fail the exact comparison below.
    vo::test::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + opened.string() + "\"\n");
    // The script needs its execute bit, or a search of PATH could not run it.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    vo::test::Xvfb x;
    // The directory with the script has to be in PATH when the application starts, as a process
    // gets its environment at launch.
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, {vo::test::path_before(bin)}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    ASSERT_TRUE(vo::test::session_checked_at_start(web));
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    // The two helpers return different shapes: IPC gives "ok" or "err", the remote API a status
    // and a body. Argument names differ too: packageName over IPC is package_name over the remote
    // API.
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };

    // The manifest sets only path, name and version, so the fields it lacks are listed as null.
    // The listed name is "tools", not the manifest's "Tools".
    const json installed = {{"name", "tools"},          {"version", "1.0.0"},  {"description", nullptr},
                            {"author", nullptr},        {"source", "local"},   {"compatible", true},
                            {"houdiniCompat", nullptr}, {"platform", nullptr}, {"createdAt", nullptr}};
    EXPECT_EQ(invoke("quarn_list_packages", json::object()), json({{"ok", {installed}}}));
    EXPECT_EQ(remote("quarn_list_packages", json::object()), json({{"status", 200}, {"body", {installed}}}));

    EXPECT_EQ(invoke("quarn_open_package_install_dir", {{"packageName", "acme/tools"}, {"packageVersion", "1.0.0"}}),
              json({{"ok", nullptr}}));
    // The script runs as a process of its own, so the reply may come before its file exists. The
    // loop allows 100 waits of 50 ms, about 5 s.
    for (int i = 0; i < 100 && !fs::exists(opened); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vo::test::read_file(opened), (store / "tools@1.0.0").string() + "\n");

    // The registry answers only with the user's token.
    auto found = invoke("quarn_search_packages", {{"query", "wave"}});
    ASSERT_TRUE(found.contains("ok")) << found;
    ASSERT_EQ(found["ok"].size(), 1u) << found;
    EXPECT_EQ(found["ok"][0]["description"], "Wave tools");
    auto versions = remote("quarn_get_package_versions", {{"package_name", "acme/tools"}});
    ASSERT_EQ(versions["status"], 200) << versions;
    ASSERT_EQ(versions["body"].size(), 1u) << versions;  // the yanked build is left out
    EXPECT_EQ(versions["body"][0]["version"], "1.0.0");
    for (const auto& r : web.requests("GET", "/v1/registry/packages/{}/{}"))
        // The window may have rotated the session at start-up: any token the
        // service issued will do, never none.
        EXPECT_TRUE(r.header("Authorization").value_or("").starts_with("Bearer "))
            << r.header("Authorization").value_or("");

    // A name of ".." must be refused with an error and not acted on. The removal after it still
    // finds tools 1.0.0, so the refused call left the package in place.
    auto refused = remote("quarn_remove_package", {{"package_name", ".."}, {"package_version", "x"}});
    EXPECT_EQ(refused["body"]["error"]["code"], "package_error") << refused;
    EXPECT_EQ(remote("quarn_remove_package", {{"package_name", "tools"}, {"package_version", "1.0.0"}}),
              json({{"status", 200}, {"body", nullptr}}));
    // The removal is checked on disk and then through the listing, which must turn into an empty
    // array, not null or an error.
    EXPECT_FALSE(fs::exists(store / "tools@1.0.0"));
    EXPECT_EQ(invoke("quarn_list_packages", json::object()), json({{"ok", json::array()}}));
    // Removing the same package again is an error, not a silent success, and the message names
    // what was looked for as name@version.
    EXPECT_EQ(
        invoke("quarn_remove_package", {{"packageName", "tools"}, {"packageVersion", "1.0.0"}}),
        json({{"err",
               {{"code", "package_error"}, {"message", "Failed to remove package: Package not found: tools@1.0.0"}}}}));
}

}  // namespace
