// A project's Claude Code marketplace in a temp home: which plug-in folders
// the packages' VO_CLAUDE_PLUGINS name, the folder and manifest written from
// them, and the entry in Claude Code's list of marketplaces.

#include "commands/launch/claude_plugins.hpp"
#include "foundation/json/bounded_parse.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace vo::commands::claude_plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The log capture picks messages by this target, so it must match the one the plug-in code logs
// under.
constexpr std::string_view kPluginsTarget = "vostrelle_desktop_lib::commands::claude_plugins";

quarn::PackageEnvVar var(std::string key, std::string value, std::string package) {
    return {std::move(key), "prepend", std::move(value), std::move(package), false};
}

// Member order matters: the temp home has to exist before the log capture and the paths derived
// from it, and it is destroyed after them.
struct Marketplace : ::testing::Test {
    test::TempHome home;
    test::LogCapture log{home.root() / "logs"};
    fs::path plugins = home.root() / "plugins";
    // The last folder name is also the marketplace name. remove_project_marketplace is given the
    // name alone and has to arrive at this same folder.
    fs::path root = home.vostrelle() / "claude-projects" / "vostrelle-personal-shot";

    // The manifest holds the name exactly as given, so a nested name such as other/tools differs
    // from its folder's last part, which is tools.
    fs::path plugin(std::string_view name) {
        const auto dir = plugins / name;
        test::write_file(dir / ".claude-plugin" / "plugin.json", fmt::format(R"({{"name": "{}"}})", name));
        return dir;
    }
    fs::path registry() const { return home.home() / ".claude" / "plugins" / "known_marketplaces.json"; }
};

TEST_F(Marketplace, EachPluginFolderCountsOnceForThePackageThatNamedItFirst) {
    const auto tools = plugin("tools");
    const auto fx = plugin("fx");
    // A second path to the tools folder. Entries are compared after links are resolved, so this
    // one counts as a repeat.
    fs::create_directory_symlink(tools, home.root() / "tools-link");
    // Values are split at colons. acme/a names tools first and keeps it although acme/b names it
    // again through the link. fx goes to acme/b, because the variable OTHER is not looked at, and
    // its trailing slash is gone from the canonical path.
    const std::vector<quarn::PackageEnvVar> vars{
        var("OTHER", fx.string(), "acme/other"),
        var("VO_CLAUDE_PLUGINS", ":" + tools.string() + ":relative/path:" + (plugins / "missing").string(), "acme/a"),
        var("VO_CLAUDE_PLUGINS", (home.root() / "tools-link").string() + ":" + fx.string() + "/", "acme/b"),
    };
    EXPECT_EQ(plugin_entries_from(vars),
              (std::vector<PluginEntry>{{fs::canonical(tools), "acme/a"}, {fs::canonical(fx), "acme/b"}}));
    const auto warnings = log.messages(kPluginsTarget, "VO_CLAUDE_PLUGINS entry");
    // Just the relative and the missing path are warned about; the empty part before the first
    // colon and the repeated folder are dropped without such a warning.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "WARN Ignoring non-absolute VO_CLAUDE_PLUGINS entry from package 'acme/a': relative/path");
    EXPECT_EQ(warnings[1],
              "WARN Skipping VO_CLAUDE_PLUGINS entry from package 'acme/a' that cannot be canonicalized (" +
                  (plugins / "missing").string() + "): No such file or directory");
}

TEST_F(Marketplace, PluginNamesAreUniqueSlugsAndTheFolderIsRebuiltFromScratch) {
    // Left over from an earlier run; it must be gone afterwards, which shows that the folder is
    // replaced and not merged into.
    test::write_file(root / "stale" / "file", "old");
    const auto first = plugin("Tools");
    const auto second = plugin("other/tools");
    const auto unnamed = plugin("___");
    const auto nameless = plugin("~~~");
    // Four ways to a slug: Tools is lowered to tools; the second folder's last part is tools too,
    // so it gets tools-2; ___ leaves nothing usable, so the package gives acme-fx-pack; with ~~~
    // and @@ both are empty and the fixed word plugin is used.
    const std::vector<PluginEntry> entries{
        {first, "acme/a"}, {second, "acme/b"}, {unnamed, "Acme/FX Pack"}, {nameless, "@@"}};

    auto written = write_marketplace_with_plugins(entries, root, "vostrelle-personal-shot");
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(*written, root);
    EXPECT_FALSE(fs::exists(root / "stale"));
    // The comparison is on the text itself, so the two-space indent, the sorted keys and the lack
    // of a final line feed are all part of what is expected.
    EXPECT_EQ(test::read_file(root / ".claude-plugin" / "marketplace.json"), json::parse(R"({
        "name": "vostrelle-personal-shot", "owner": {"name": "Vostrelle"},
        "plugins": [
          {"description": "Claude Code plugin shipped with acme/a", "name": "tools", "source": "./tools"},
          {"description": "Claude Code plugin shipped with acme/b", "name": "tools-2", "source": "./tools-2"},
          {"description": "Claude Code plugin shipped with Acme/FX Pack", "name": "acme-fx-pack",
           "source": "./acme-fx-pack"},
          {"description": "Claude Code plugin shipped with @@", "name": "plugin", "source": "./plugin"}]})")
                                                                                 .dump(2));
    // Only the folder takes the slug; the copied manifest keeps its own name.
    EXPECT_EQ(test::read_file(root / "tools-2" / ".claude-plugin" / "plugin.json"), R"({"name": "other/tools"})");

    // No plug-ins left: the folder goes, and nothing is returned.
    auto none = write_marketplace_with_plugins({}, root, "vostrelle-personal-shot");
    // An empty list is a success that holds no path, so a caller has to test the inner optional
    // before using it.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Marketplace, CopiesFollowLinksKeepModesAndRefuseALoop) {
    const auto source = plugin("looped");
    test::write_file(source / "bin" / "run", "#!/bin/sh\n");
    fs::permissions(source / "bin" / "run", fs::perms::owner_all);
    fs::create_directory_symlink(plugin("shared"), source / "shared");
    ASSERT_TRUE(copy_dir_recursive(source, home.root() / "copy").has_value());
    EXPECT_EQ(test::mode_of(home.root() / "copy" / "bin" / "run") & 0777, 0700u);
    // symlink_status does not follow links, so this holds only if the copy has a real folder where
    // the source had a link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(home.root() / "copy" / "shared")));

    // A link back to an ancestor would copy forever; it is an error instead.
    fs::create_directory_symlink(source, source / "bin" / "again");
    auto looped = copy_dir_recursive(source, home.root() / "copy2");
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
    // The writer wraps the copy's error in a message that names the package, acme/a, and not the
    // plug-in folder.
    auto written = write_marketplace_with_plugins(std::vector<PluginEntry>{{source, "acme/a"}}, root, "m");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().message.starts_with("Failed to copy plugin 'acme/a' from ")) << written.error().message;
}

TEST_F(Marketplace, RegistrationKeepsOtherEntriesAndKeysAndWritesOnlyWhenSomethingChanged) {
    const auto folder = plugin("market");
    const std::string location = fs::canonical(folder).string();
    // A registry with nothing but white space is read as an empty list, not reported as broken
    // JSON.
    test::write_file(registry(), " \n\t");
    ASSERT_TRUE(register_with_claude("m", folder).has_value());
    auto doc = json::parse(test::read_file(registry()));
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["m"]["installLocation"], location);
    EXPECT_EQ(doc["m"]["source"], json({{"path", location}, {"source", "directory"}}));
    const std::string stamp = doc["m"]["lastUpdated"];
    // A UTC time with milliseconds, YYYY-MM-DDTHH:MM:SS.mmmZ, has 24 characters.
    EXPECT_EQ(stamp.size(), 24u);
    EXPECT_TRUE(stamp.ends_with("Z")) << stamp;

    // The same folder again: the file is left alone, time stamp and all.
    const auto text = test::read_file(registry());
    // The stamp counts milliseconds. Without a pause, a needless rewrite within the same
    // millisecond would produce identical text and go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(register_with_claude("m", folder).has_value());
    EXPECT_EQ(test::read_file(registry()), text);

    // An entry pointing elsewhere is taken over; its unknown keys stay, as do other entries.
    test::write_file(registry(),
                     R"({"m": {"source": {"path": "/old", "source": "directory"}, "autoUpdate": true}, "x": {}})");
    ASSERT_TRUE(register_with_claude("m", folder).has_value());
    doc = json::parse(test::read_file(registry()));
    EXPECT_EQ(doc["m"]["autoUpdate"], true);
    EXPECT_EQ(doc["m"]["installLocation"], location);
    EXPECT_EQ(doc["x"], json::object());

    // A list that is not an object is refused for registration and left alone by removal.
    test::write_file(registry(), "[1]");
    auto refused = register_with_claude("m", folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "known_marketplaces.json is not a JSON object");
    EXPECT_TRUE(unregister_with_claude("m").has_value());
    EXPECT_EQ(test::read_file(registry()), "[1]");

    // One nested past the program's JSON bound does not parse: refused and left alone.
    const std::size_t levels = foundation::json::kMaxJsonDepth;  // and the object around them
    // The object adds one level to kMaxJsonDepth arrays. The text is well-formed and just one
    // level deeper than that constant, so depth is the sole reason to refuse it.
    const std::string deep = R"({"x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
    test::write_file(registry(), deep);
    refused = register_with_claude("m", folder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("Failed to parse " + registry().string() + ": nesting is deeper"))
        << refused.error().message;
    EXPECT_EQ(test::read_file(registry()), deep);
}

// A link that leads nowhere at the folder's name is something standing there:
// it goes like anything else, and the folder is written in its place.
TEST_F(Marketplace, ALinkLeadingNowhereAtTheFolderIsReplacedAndRemoved) {
    // The link can be made only once its parent folder exists.
    fs::create_directories(root.parent_path());
    fs::create_directory_symlink(home.root() / "gone", root);
    auto written = write_marketplace_with_plugins(std::vector<PluginEntry>{{plugin("tools"), "acme/a"}}, root,
                                                  "vostrelle-personal-shot");
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root)));
    // Had the writer gone through the link, the marketplace would have been created here.
    EXPECT_FALSE(fs::exists(home.root() / "gone"));

    // The name must be free again, since creating a link fails where something already stands.
    fs::remove_all(root);
    fs::create_directory_symlink(home.root() / "gone", root);
    ASSERT_TRUE(remove_project_marketplace("vostrelle-personal-shot").has_value());
    // A plain exists(root) follows the link and would say false even with the dangling link still
    // in place; asking for the link's own status catches that.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

TEST_F(Marketplace, NamesAndRemoval) {
    // Both parts are turned into slugs before they are joined, so My Shot becomes my-shot.
    EXPECT_EQ(project_marketplace_name("big-studio", "My Shot"), "vostrelle-big-studio-my-shot");
    EXPECT_EQ(project_marketplace_name("personal", "Test"), "vostrelle-personal-test");

    auto written = write_marketplace_with_plugins(std::vector<PluginEntry>{{plugin("tools"), "acme/a"}}, root,
                                                  "vostrelle-personal-shot");
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(register_with_claude("vostrelle-personal-shot", root).has_value());
    // One call undoes both earlier steps, the folder and the entry in Claude Code's list.
    ASSERT_TRUE(remove_project_marketplace("vostrelle-personal-shot").has_value());
    EXPECT_FALSE(fs::exists(root));
    // The registry file itself stays, holding an empty object once its last entry is taken out.
    EXPECT_EQ(json::parse(test::read_file(registry())), json::object());
}

}  // namespace
}  // namespace vo::commands::claude_plugins
