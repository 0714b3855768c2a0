// Package authoring through the real application: a package scaffolded and
// validated over IPC, a plain folder linked to a personal project over the
// remote API (its minimal manifest written), listed, opened through a
// recording xdg-open and unlinked.

#include "support/app_calls.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"
#include "support/signed_in.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(AuthoringE2E, ScaffoldsLinksAndUnlinksALocalPackageThroughTheApplication) {
    vo::test::TempHome home;
    vo::test::FakeWebService web;
    ASSERT_TRUE(vo::test::sign_in(web));

    const auto bin = home.root() / "bin";
    const auto opened = home.root() / "opened.txt";
    vo::test::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + opened.string() + "\"\n");
    // A script without its execute bit could not be started by name.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    vo::test::Xvfb x;
    vo::test::WebDriver driver(VO_APP_EXE, {"--automation"}, vo::test::app_env(home, x, {vo::test::path_before(bin)}));
    ASSERT_TRUE(vo::test::page_rendered(driver));
    // The two routes answer in different shapes: an IPC reply holds its result under "ok", a
    // remote one holds "status" and "body".
    auto invoke = [&](const std::string& cmd, const json& args) { return vo::test::ipc_call(driver, cmd, args); };
    auto remote = [&](const std::string& cmd, const json& args) { return vo::test::remote_call(driver, cmd, args); };

    // The creator's drafts, named like a writer's temporary, stay beside the
    // files the application writes into the folder.
    const auto pkg = home.root() / "work" / "wave";
    vo::test::write_file(pkg / "README.md.tmp", "my draft readme");
    auto init = invoke("quarn_init_package", {{"path", pkg.string()}, {"packagePath", "acme/wave"}, {"name", "Wave"}});
    ASSERT_TRUE(init.contains("ok")) << init;
    // Validation reads the folder afresh and must give exactly what scaffolding returned.
    EXPECT_EQ(invoke("quarn_validate_local_package", {{"path", pkg.string()}}), json({{"ok", init["ok"]}}));
    EXPECT_EQ(vo::test::read_file(pkg / "README.md.tmp"), "my draft readme");

    // An edit keeps the manifest's file: same inode, same team-writable mode.
    fs::permissions(pkg / "quarn.toml", static_cast<fs::perms>(0664));
    // Taken before the edit, since a new file renamed over the manifest would have another inode.
    // Mode 0664 helps too: under the common umask of 022 a newly created file would lose the
    // group's write bit.
    const auto inode = vo::test::inode_of(pkg / "quarn.toml");
    auto edited = invoke("quarn_update_package_manifest", {{"path", pkg.string()}, {"name", "Waves"}});
    ASSERT_TRUE(edited.contains("ok")) << edited;
    EXPECT_EQ(edited["ok"]["name"], "Waves");
    EXPECT_EQ(vo::test::inode_of(pkg / "quarn.toml"), inode);
    EXPECT_EQ(vo::test::mode_of(pkg / "quarn.toml"), 0664u);

    auto created = remote("create_project", {{"request", {{"name", "Shot"}, {"houdiniVersion", "20.5"}}}});
    ASSERT_EQ(created["status"], 200) << created;
    // The later link, list, open and remove calls all name this project as their target.
    const std::string project = created["body"]["id"].get<std::string>();

    const auto tool = home.root() / "work" / "My Tool 2";
    // The folder has no quarn.toml, only a draft with a similar name, so linking has to write the
    // manifest and must not take the draft for it or write over it.
    vo::test::write_file(tool / "quarn.toml.tmp", "my draft manifest, not yet renamed");
    auto linked = remote("add_local_package", {{"path", tool.string()}, {"target_id", project}});
    ASSERT_EQ(linked["status"], 200) << linked;
    // The folder's name gives both names: "My Tool 2" is lowercased and hyphenated for the path,
    // and kept as written for the display name.
    EXPECT_EQ(linked["body"]["name"], "local/my-tool-2");
    EXPECT_EQ(vo::test::read_file(tool / "quarn.toml"),
              "[package]\npath = \"local/my-tool-2\"\nname = \"My Tool 2\"\nversion = \"0.1.0\"\n");
    EXPECT_EQ(vo::test::read_file(tool / "quarn.toml.tmp"), "my draft manifest, not yet renamed");
    auto listed = remote("list_local_packages", {{"target_id", project}});
    ASSERT_EQ(listed["status"], 200) << listed;
    // Exactly one entry: the wave package was scaffolded but never linked, so it must not show up
    // in the project.
    ASSERT_EQ(listed["body"].size(), 1u) << listed;
    EXPECT_EQ(listed["body"][0]["path"], tool.string());

    // The IPC command spells its argument targetId, while the remote calls use target_id.
    auto opened_reply = invoke("open_local_package_dir", {{"name", "local/my-tool-2"}, {"targetId", project}});
    EXPECT_TRUE(opened_reply.contains("ok")) << opened_reply;
    // Read without polling, so this relies on the script having written its line by the time the
    // reply arrives.
    EXPECT_NE(vo::test::read_file(opened).find(tool.string()), std::string::npos);

    EXPECT_EQ(remote("remove_local_package", {{"name", "local/my-tool-2"}, {"target_id", project}})["status"], 200);
    // With its only package unlinked the project lists an empty array, not null.
    EXPECT_EQ(remote("list_local_packages", {{"target_id", project}})["body"], json::array());
}

}  // namespace
