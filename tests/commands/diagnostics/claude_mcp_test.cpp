// The assistant plug-in's files in a temp home: what an install writes, what
// a removal takes away, and Claude Code's settings edited without loss.

#include "commands/diagnostics/claude_mcp.hpp"
#include "commands/launch/claude_plugins.hpp"
#include "commands/settings/autostart.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace claude_mcp = vo::commands::claude_mcp;
namespace settings = vo::commands::settings;
namespace fs = std::filesystem;
using vo::test::read_file;
using vo::test::write_file;

namespace {

// Log target that the checks filter captured messages by. Several tests compare the whole filtered
// list or its exact length, so a message logged under another target would not count.
constexpr std::string_view kMcpTarget = "vostrelle_desktop_lib::commands::claude_mcp";

// Fixture for an install in a throwaway home. Members initialise in declaration order, so home has
// to stay first: the log folder, the program and the sidecar paths are all built from home.root().
struct ClaudeMcp : ::testing::Test {
    vo::test::TempHome home;
    vo::test::LogCapture log{home.root() / "logs"};
    fs::path program = home.root() / "app" / "vostrelle-desktop";
    // Stands beside the program under the same name plus "-mcp". The tests hand over the program's
    // path alone, and the command expected in .mcp.json is this path, so the two names must keep
    // that relation.
    fs::path sidecar = home.root() / "app" / "vostrelle-desktop-mcp";

    void SetUp() override {
        ASSERT_TRUE(vo::db::initialize_db().has_value());
        // PATH leads to a folder that does not exist yet. Otherwise a claude program on the
        // machine running the tests could be detected and change what the tests see.
        home.set_env("PATH", (home.root() / "bin").string());
        write_file(program, "");
        write_file(sidecar, "#!/bin/sh\n");
    }
    fs::path claude(std::string_view rel = {}) const { return under(home.home() / ".claude", rel); }
    fs::path market(std::string_view rel = {}) const { return under(home.vostrelle() / "claude-desktop", rel); }
    // An empty rel returns root itself, because appending an empty path would leave a trailing
    // slash. market().string() is compared with text stored in known_marketplaces.json, where
    // "claude-desktop/" would not equal "claude-desktop".
    static fs::path under(const fs::path& root, std::string_view rel) { return rel.empty() ? root : root / rel; }
    fs::path settings_json() const { return claude("settings.json"); }

    // Every regular file under `root`, relative, sorted.
    static std::vector<std::string> tree(const fs::path& root) {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overloads end the walk instead of throwing, so a missing root gives an
        // empty list.
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
        }
        // Directory order is up to the file system. Sorting by byte makes the lists comparable and
        // puts "SKILL.md" before "reference/", since capitals sort before small letters.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns void because ASSERT_TRUE leaves the function with a bare return. It records the
    // failure but ends this helper, not the calling test.
    void set_plugin_setting(bool on) { ASSERT_TRUE(settings::set_bool_setting(settings::kClaudeMcpPlugin, on)); }
};

// Folds a result into one string so that a table can hold it: "ok", or the error code, a space and
// the message, as in "internal_error enabledPlugins is not a JSON object".
std::string mcp_outcome(const std::expected<void, vo::model::AppError>& r) {
    return r ? "ok" : std::string(vo::model::to_string(r.error().code)) + " " + r.error().message;
}

}  // namespace

TEST_F(ClaudeMcp, InstallWritesTheExactTree) {
    // The empty ~/.claude folder is what makes the assistant count as present, since PATH offers
    // nothing. Without it the reconcile would do nothing.
    fs::create_directories(claude());
    claude_mcp::reconcile_for_program(program);

    // Comparing the whole list catches surplus files, such as a leftover temporary, as well as
    // missing ones. A file added to the plug-in has to be added here in sorted position.
    EXPECT_EQ(tree(market()), (std::vector<std::string>{
                                  ".claude-plugin/marketplace.json",
                                  "vostrelle-desktop/.claude-plugin/plugin.json",
                                  "vostrelle-desktop/.mcp.json",
                                  "vostrelle-desktop/skills/houdini-dso-debug/SKILL.md",
                                  "vostrelle-desktop/skills/houdini-dso-debug/reference/build-and-attach.md",
                                  "vostrelle-desktop/skills/houdini-dso-debug/reference/code-review.md",
                                  "vostrelle-desktop/skills/houdini-dso-debug/reference/profiling.md",
                                  "vostrelle-desktop/skills/houdini-dso-debug/reference/vostrelle-workflow.md",
                                  "vostrelle-desktop/skills/houdini-dso-debug/templates/launch.json",
                                  "vostrelle-desktop/skills/houdini-scene-debug/SKILL.md",
                                  "vostrelle-desktop/skills/houdini-scene-debug/reference/apex.md",
                                  "vostrelle-desktop/skills/houdini-scene-debug/reference/geometry-sop.md",
                                  "vostrelle-desktop/skills/quarn-manifest/SKILL.md",
                                  "vostrelle-desktop/skills/quarn-manifest/reference/build-and-release.md",
                                  "vostrelle-desktop/skills/quarn-manifest/reference/python-and-scripts.md",
                                  "vostrelle-desktop/skills/quarn-manifest/reference/schema.md",
                                  "vostrelle-desktop/skills/quarn-manifest/reference/vo-conventions.md",
                                  "vostrelle-desktop/skills/quarn-manifest/templates/quarn.toml",
                              }));
    // The JSON files are compared byte for byte, which fixes their layout: two-space indent, keys
    // in alphabetical order and no newline at the end.
    EXPECT_EQ(read_file(market(".claude-plugin/marketplace.json")),
              "{\n  \"name\": \"vostrelle-desktop\",\n  \"owner\": {\n    \"name\": \"Vostrelle\"\n  },\n"
              "  \"plugins\": [\n    {\n      \"description\": \"Control the running Vostrelle Desktop app from "
              "Claude Code.\",\n      \"name\": \"vostrelle-desktop\",\n      \"source\": \"./vostrelle-desktop\"\n"
              "    }\n  ]\n}");
    // The configuration carries the path of the token file as an argument, not the token itself.
    // The secret therefore stays in the one file whose mode is checked below.
    const fs::path token_path = home.vostrelle() / "remote-api-token";
    EXPECT_EQ(read_file(market("vostrelle-desktop/.mcp.json")),
              "{\n  \"mcpServers\": {\n    \"vostrelle-desktop\": {\n      \"args\": [\n        \"--token-file\",\n"
              "        \"" +
                  token_path.string() + "\"\n      ],\n      \"command\": \"" + sidecar.string() + "\"\n    }\n  }\n}");
    EXPECT_EQ(read_file(market("vostrelle-desktop/.claude-plugin/plugin.json")),
              "{\n  \"author\": {\n    \"name\": \"Vostrelle\"\n  },\n  \"description\": \"Control the running "
              "Vostrelle Desktop app from Claude Code (projects, packages, Houdini installs, sessions) via its local "
              "Remote Control API.\",\n  \"name\": \"vostrelle-desktop\",\n  \"version\": \"0.49.3\"\n}");
    EXPECT_TRUE(read_file(market("vostrelle-desktop/skills/quarn-manifest/SKILL.md"))
                    .starts_with("---\nname: quarn-manifest\n"));

    auto token = settings::remote_api_token();
    ASSERT_TRUE(token.has_value());
    // The file must equal the stored token exactly, without an added newline, and be readable and
    // writable by its owner alone.
    EXPECT_EQ(read_file(token_path), *token);
    EXPECT_EQ(vo::test::mode_of(token_path), 0600u);

    EXPECT_EQ(read_file(settings_json()),
              "{\n  \"enabledPlugins\": {\n    \"vostrelle-desktop@vostrelle-desktop\": true\n  }\n}");
    // Parsed and checked field by field, unlike the files above, so further fields in the entry
    // would not fail the test.
    const auto known = nlohmann::json::parse(read_file(claude("plugins/known_marketplaces.json")));
    const auto& entry = known.at("vostrelle-desktop");
    EXPECT_EQ(entry.at("source"), (nlohmann::json{{"path", market().string()}, {"source", "directory"}}));
    EXPECT_EQ(entry.at("installLocation"), market().string());
    EXPECT_EQ(
        log.messages(kMcpTarget, "claude-mcp:"),
        std::vector<std::string>{"INFO claude-mcp: registered & enabled the vostrelle-desktop Claude Code plugin"});
}

// Whatever another process put where the plug-in's files go: a FIFO or a
// link there is replaced by the file, so nothing waits and nothing outside
// changes; a folder there is left as it is and the install stops with a
// warning that says so.
TEST_F(ClaudeMcp, FilesAreWrittenOverWhatStandsAtTheirNames) {
    fs::create_directories(claude());
    // Target of the planted links. Its text must survive each round, which shows that the write
    // replaced a link instead of following it.
    const fs::path outside = home.root() / "outside.json";
    write_file(outside, "outside");
    const std::string files[] = {"vostrelle-desktop/.mcp.json", "vostrelle-desktop/skills/quarn-manifest/SKILL.md",
                                 ".claude-plugin/marketplace.json"};
    // The rounds share one home, so from the second round on things are planted where the previous
    // install has already been. The log is also shared and is checked once, after the last round.
    for (const auto kind : vo::test::kPlanted) {
        SCOPED_TRACE(vo::test::describe(kind));
        for (const auto& file : files) vo::test::plant(market(file), kind, outside);
        ::alarm(20);  // a write that waits on a FIFO ends the binary here
        claude_mcp::reconcile_for_program(program);
        ::alarm(0);
        EXPECT_EQ(read_file(outside), "outside");
        for (const auto& file : files) {
            if (kind == vo::test::Planted::Folder) {
                EXPECT_TRUE(vo::test::still_planted(market(file), kind)) << file;
            } else {
                // symlink_status looks at the name itself. With plain status a link left in place
                // would pass, because its target is a regular file.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(market(file)))) << file;
                EXPECT_NE(read_file(market(file)), "") << file;
            }
        }
    }
    // One warning for all rounds together means that the rounds with a FIFO or a link succeeded.
    // In the folder round three names were blocked, yet .mcp.json alone is reported, so the run
    // stops at its first failure.
    EXPECT_EQ(log.messages(kMcpTarget, "claude-mcp: reconcile"),
              std::vector<std::string>{"WARN claude-mcp: reconcile (true) failed: Failed to write .mcp.json: Is a "
                                       "directory"});
}

// Claude Code's folders and the ones it reads at any moment may hold files
// of its own named like a writer's temporary: the install removes none of
// them, only the temporaries it made itself.
TEST_F(ClaudeMcp, FilesNamedLikeATemporaryBesideTheWrittenOnesStay) {
    // Each draft is the name of a file the install writes plus ".tmp", the name a simple writer
    // would pick for its temporary. Writing the drafts also creates ~/.claude, so the assistant is
    // detected without further setup.
    const fs::path drafts[] = {claude("settings.json.tmp"), claude("plugins/known_marketplaces.json.tmp"),
                               market(".claude-plugin/marketplace.json.tmp"), market("vostrelle-desktop/.mcp.json.tmp"),
                               market("vostrelle-desktop/.claude-plugin/plugin.json.tmp")};
    for (const auto& draft : drafts) write_file(draft, "Claude Code's own " + draft.filename().string());
    claude_mcp::reconcile_for_program(program);
    // Shows that the install really wrote next to the drafts. If it had done nothing, their
    // survival would prove nothing.
    ASSERT_TRUE(fs::exists(settings_json()));
    ASSERT_TRUE(fs::exists(claude("plugins/known_marketplaces.json")));
    for (const auto& draft : drafts) EXPECT_EQ(read_file(draft), "Claude Code's own " + draft.filename().string());
    // The writer's own temporaries are gone.
    for (const auto& root : {claude(), market()}) {
        // The drafts are still in these trees, so the check also requires that a plain ".tmp" name
        // is not taken for one of the writer's own unique names.
        for (const auto& file : tree(root))
            EXPECT_FALSE(vo::foundation::atomic_file::is_unique_tmp_name(fs::path(file).filename().string())) << file;
    }
}

// A file of Claude Code's or of the desktop's that the user restricted (a
// settings.json holding a secret under "env") comes back with the bits they
// gave it, and, as root, with its owner; never with the default mode.
TEST_F(ClaudeMcp, ReplacedFilesOfOtherProgramsKeepTheirOwnersBits) {
    // One writer under test: the file it replaces, the content that stands there first, and the
    // call that must change that content and return true.
    struct Site {
        std::string_view what;
        fs::path file;
        std::string before;
        std::function<bool()> write;
    };
    auto autostart_entry = vo::commands::settings::autostart::entry_path();
    ASSERT_TRUE(autostart_entry.has_value());
    const Site sites[] = {
        {"settings.json", settings_json(), R"({"env": {"API_KEY": "secret"}})",
         [] { return claude_mcp::set_enabled_plugin(true).has_value(); }},
        {"known_marketplaces.json", claude("plugins/known_marketplaces.json"), R"({"other": {}})",
         [this] { return vo::commands::claude_plugins::register_with_claude("mine", market()).has_value(); }},
        {"the autostart entry", *autostart_entry, "[Desktop Entry]\nExec=old\n",
         [] { return vo::commands::settings::autostart::enable().has_value(); }},
    };
    // Fixes the umask at 022 so that the default mode checked at the end is 0644 whatever the
    // caller's umask is. The destructor restores the old value even when an ASSERT leaves the test
    // early.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } restore_umask;
    // Giving a file to another user takes root's rights, so the owner checks run for root and are
    // skipped otherwise.
    const bool root = ::geteuid() == 0;
    for (const auto& site : sites) {
        // Neither mode equals the default 0644, so a file recreated with default bits fails in
        // both rounds.
        for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
            SCOPED_TRACE(fmt::format("{} at {:o}", site.what, mode));
            write_file(site.file, site.before);
            // Set with chmod after writing, because the umask can strip bits from the mode a file
            // is created with, while chmod applies the mode as given.
            ASSERT_EQ(::chmod(site.file.c_str(), mode), 0);
            if (root) {
                // User and group ids differ from each other, so a writer that mixed them up would
                // be noticed.
                ASSERT_EQ(::chown(site.file.c_str(), 4321, 4322), 0);
            }
            ASSERT_TRUE(site.write());
            struct stat st {};
            // lstat describes the name itself, so a link put in place of the file would fail the
            // S_ISREG check.
            ASSERT_EQ(::lstat(site.file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // A call that left the file alone would keep its mode and owner too. This line rules
            // out passing that way.
            EXPECT_NE(read_file(site.file), site.before) << "the file was written";
            // The mask keeps the permission, setuid, setgid and sticky bits and drops the file
            // type, which st_mode also holds.
            EXPECT_EQ(st.st_mode & 07777, mode);
            if (root) {
                EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(uid_t{4321}, gid_t{4322}));
            }
        }
    }
    // A file the writer makes where none stood takes the default mode.
    fs::remove(settings_json());
    ASSERT_TRUE(claude_mcp::set_enabled_plugin(true).has_value());
    struct stat made {};
    ASSERT_EQ(::stat(settings_json().c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    EXPECT_EQ(made.st_uid, ::geteuid());
}

TEST_F(ClaudeMcp, SwitchingTheSettingOffRemovesEverything) {
    fs::create_directories(claude());
    // Entries of other plug-ins stand in both files before the install. They have to outlast the
    // install and the removal, which each edit these files.
    write_file(claude("plugins/known_marketplaces.json"), R"({"other": {"installLocation": "/x"}})");
    write_file(settings_json(), R"({"theme": "dark", "enabledPlugins": {"other@m": true}})");
    claude_mcp::reconcile_for_program(program);
    // Makes sure there is something to remove. Otherwise the checks for absence below would pass
    // on an install that did nothing.
    ASSERT_TRUE(fs::exists(market()));

    set_plugin_setting(false);
    claude_mcp::reconcile_for_program(program);
    EXPECT_FALSE(fs::exists(market()));
    EXPECT_FALSE(fs::exists(home.vostrelle() / "remote-api-token"));
    // The plug-in's key is gone, while the other key and the enabledPlugins object stay. "theme"
    // came first in the input and is now last, because a rewrite sorts the keys.
    EXPECT_EQ(read_file(settings_json()),
              "{\n  \"enabledPlugins\": {\n    \"other@m\": true\n  },\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(read_file(claude("plugins/known_marketplaces.json")),
              "{\n  \"other\": {\n    \"installLocation\": \"/x\"\n  }\n}");
}

TEST_F(ClaudeMcp, MalformedSettingsStayByteIdentical) {
    // Both closing braces are missing, so the text cannot be parsed, although a reader could guess
    // what was meant. The file must be left alone, not repaired or started afresh.
    const std::string broken = "{\"enabledPlugins\": {\"a\": true,\n";
    write_file(settings_json(), broken);
    claude_mcp::reconcile_for_program(program);
    EXPECT_EQ(read_file(settings_json()), broken);
    EXPECT_TRUE(fs::exists(market("vostrelle-desktop/.mcp.json"))) << "files before the failing step stay";
    const auto warnings = log.messages(kMcpTarget, "reconcile (true) failed: Failed to parse");
    EXPECT_EQ(warnings.size(), 1u);

    // The removal has to leave the broken file alone as well. What it logs is not counted here,
    // since the filters ask for "reconcile (true)".
    set_plugin_setting(false);
    claude_mcp::reconcile_for_program(program);
    EXPECT_EQ(read_file(settings_json()), broken);

    // Nested past the program's JSON bound is malformed too.
    const std::size_t levels = vo::foundation::json::kMaxJsonDepth;  // and the object around them
    // The brackets are balanced, so depth is the sole reason to refuse this text. The arrays use
    // up the whole bound and the outer object adds one level, giving kMaxJsonDepth + 1.
    const std::string deep = R"({"x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
    write_file(settings_json(), deep);
    set_plugin_setting(true);
    claude_mcp::reconcile_for_program(program);
    EXPECT_EQ(read_file(settings_json()), deep);
    // The capture still holds the warning from the first part, so the count is one from there plus
    // one from this run.
    EXPECT_EQ(log.messages(kMcpTarget, "reconcile (true) failed: Failed to parse").size(), 2u);
}

TEST_F(ClaudeMcp, NothingHappensWithoutClaudeCodeOrWithoutTheSidecar) {
    claude_mcp::reconcile_for_program(program);  // no ~/.claude, no claude on PATH
    EXPECT_FALSE(fs::exists(home.vostrelle() / "claude-desktop"));
    // Without a text filter the list holds each captured message of this target, so the single
    // debug line shows that nothing else was reported.
    EXPECT_EQ(log.messages(kMcpTarget),
              std::vector<std::string>{"DEBUG claude-mcp: Claude Code not detected; nothing to do"});

    // From here on the assistant is detected, so the missing sidecar is the one reason left to
    // write nothing.
    fs::create_directories(claude());
    fs::remove(sidecar);
    claude_mcp::reconcile_for_program(program);
    EXPECT_FALSE(fs::exists(market()));
    EXPECT_FALSE(fs::exists(settings_json()));
    EXPECT_EQ(log.messages(kMcpTarget, "sidecar").size(), 1u);
}

TEST_F(ClaudeMcp, DetectsClaudeCodeByFolderOrRegularFileOnPath) {
    EXPECT_FALSE(claude_mcp::claude_code_detected());
    fs::create_directories(home.root() / "bin" / "claude");
    EXPECT_FALSE(claude_mcp::claude_code_detected()) << "a directory named claude does not count";
    // The first PATH entry does not exist and has to be passed over for the second to be searched.
    // The file found there has no execute bit set by the test: a regular file by that name is
    // enough.
    home.set_env("PATH", "/nonexistent:" + (home.root() / "bin2").string());
    write_file(home.root() / "bin2" / "claude", "not executable");
    EXPECT_TRUE(claude_mcp::claude_code_detected());
    // With PATH unset the lookup must answer false. It stays unset for the last check, so the
    // ~/.claude folder alone has to make the answer true.
    home.set_env("PATH", std::nullopt);
    EXPECT_FALSE(claude_mcp::claude_code_detected());
    fs::create_directories(claude());
    EXPECT_TRUE(claude_mcp::claude_code_detected());
}

TEST_F(ClaudeMcp, EnabledPluginEdits) {
    const std::string on = "{\n  \"enabledPlugins\": {\n    \"vostrelle-desktop@vostrelle-desktop\": true\n  }\n}";
    struct Case {
        std::string_view label;
        std::optional<std::string> before;  // none: no file
        bool enabled;
        std::string want_outcome;
        std::optional<std::string> after;  // none: no file
    };
    // The uneven spacing here and in the next string is deliberate for the comparison: a rewrite
    // would reformat the text, so identical bytes prove that the file was not rewritten.
    const std::string already = R"({ "enabledPlugins":{"vostrelle-desktop@vostrelle-desktop":true}, "z":1 })";
    const std::string absent = R"({ "z": 1 })";
    // Turning on needs an object to put the key in, so an enabledPlugins array is an error.
    // Turning off finds no key to remove there and succeeds. A document that is itself an array is
    // refused both ways, and in each of these cases the bytes stay.
    const Case cases[] = {
        {"on, no file", std::nullopt, true, "ok", on},
        {"on, blank file", std::string(" \n\t"), true, "ok", on},
        {"on, already true: not rewritten", already, true, "ok", already},
        {"on, false replaced, keys sorted", R"({"z":1,"enabledPlugins":{"vostrelle-desktop@vostrelle-desktop":"no"}})",
         true, "ok",
         "{\n  \"enabledPlugins\": {\n    \"vostrelle-desktop@vostrelle-desktop\": true\n  },\n  \"z\": 1\n}"},
        {"off, no file: not created", std::nullopt, false, "ok", std::nullopt},
        {"off, key absent: not rewritten", absent, false, "ok", absent},
        {"array document", std::string("[1]"), true, "internal_error ~/.claude/settings.json is not a JSON object",
         std::string("[1]")},
        {"array document, off", std::string("[1]"), false,
         "internal_error ~/.claude/settings.json is not a JSON object", std::string("[1]")},
        {"enabledPlugins array", std::string(R"({"enabledPlugins": []})"), true,
         "internal_error enabledPlugins is not a JSON object", std::string(R"({"enabledPlugins": []})")},
        {"enabledPlugins array, off", std::string(R"({"enabledPlugins": []})"), false, "ok",
         std::string(R"({"enabledPlugins": []})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the whole folder, not just the file, so no case sees the result of an earlier
        // one. It also means that turning on without a file has to create ~/.claude.
        fs::remove_all(claude());
        if (c.before) write_file(settings_json(), *c.before);
        EXPECT_EQ(mcp_outcome(claude_mcp::set_enabled_plugin(c.enabled)), c.want_outcome);
        EXPECT_EQ(fs::exists(settings_json()), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(read_file(settings_json()), *c.after);
        }
    }
}
