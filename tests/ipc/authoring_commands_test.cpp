/*
 * Drives the package authoring commands by name through the real dispatcher and compares the JSON
 * replies, the files on disk and the folders opened. The fixture prepares a database with one
 * project of each kind, and its helpers turn a reply into a parsed value or a "code: message"
 * text. The tests follow a package from scaffold through edit, link and pack, and check what a
 * refused or failed write leaves behind. Folders live under a temporary home and are made by the
 * tests, while a replacement opener records paths so that no file manager starts.
 */
#include "commands/authoring/manifest.hpp"
#include "commands/table/folder_opener.hpp"
#include "db/db.hpp"
#include "foundation/text/utf8.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/dispatch.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <csignal>

namespace fs = std::filesystem;
using namespace vo::ipc;
using nlohmann::json;
using vo::commands::table::FolderOpener;
using vo::test::read_file;
using vo::test::write_file;

namespace {

// The three targets differ in how they are stored: the first is a project without an organization,
// the second a project of one, and the third exists only in the shared project cache. Local
// packages accept the first alone, while dev packages accept all three.
constexpr std::string_view kPersonal = "6f1c2b1e-8a7d-4c2e-9b1a-0d3e5f7a9c11";
constexpr std::string_view kOrgProject = "0a2b4c6d-8e0f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr std::string_view kTeam = "team-42";

// The test framework builds a new fixture object for each test, so the state and the list of
// opened paths start empty. The temporary home is the first member and thus exists before SetUp
// touches the database.
struct AuthoringCommands : ::testing::Test {
    vo::test::TempHome home;
    ManagedState state;
    // Paths the commands asked to open, in call order.
    std::vector<std::string> opened;

    void SetUp() override {
        // The tables must exist before the seed rows are inserted, so the database is initialised
        // before a connection is used. A failure here is fatal to the test, since without the rows
        // the target checks would fail for the wrong reason.
        ASSERT_TRUE(vo::db::initialize_db().has_value());
        auto conn = vo::db::open_connection();
        ASSERT_TRUE(conn.has_value());
        const std::string seed = fmt::format(
            "INSERT INTO projects (id, name, houdini_version, last_used, created_at, updated_at, organization_slug) "
            "VALUES ('{}', 'Mine', '21.0', 't', 't', 't', NULL), ('{}', 'Studio', '21.0', 't', 't', 't', 'acme');"
            "INSERT INTO shared_project_cache (id, organization_slug, name, updated_at, cached_at) "
            "VALUES ('{}', 'acme', 'Shot', 't', 't');",
            kPersonal, kOrgProject, kTeam);
        ASSERT_TRUE(conn->execute_batch(seed).has_value());
        state.manage(std::make_shared<FolderOpener>(FolderOpener{[this](const std::string& path) {
            opened.push_back(path);
            return std::expected<void, std::string>{};
        }}));
    }

    // Runs one command and returns its reply. The executor passed to the dispatcher calls its
    // function at once, so work handed to it finishes on this thread before invoke_handler
    // returns. The callback writes to a local by reference, so a handler that replied later would
    // write to a dead variable; keep the executor synchronous. When nothing answers, a failed
    // reply is returned in its place.
    Reply call(std::string_view name, json args = json::object()) {
        Dispatcher d(commands(), Context{nullptr, &state}, [](std::function<void()> f) { f(); });
        std::optional<Reply> reply;
        EXPECT_TRUE(d.invoke_handler(name, Payload(std::move(args)), [&](Reply r) { reply = std::move(r); }));
        return reply.value_or(Reply{false, "no reply"});
    }
    // An unexpected failure is recorded but does not stop the test: the error's JSON is parsed and
    // returned, and later comparisons then fail against it.
    json ok(std::string_view name, json args = json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r.ok) << name << ": " << r.json;
        return json::parse(r.json);
    }
    // Flattens an error object into one line, so {"code":"validation_error","message":"target_id
    // must not be empty"} becomes "validation_error: target_id must not be empty". A reply that is
    // not an object is returned as raw text.
    std::string error(std::string_view name, json args) {
        auto r = call(name, std::move(args));
        EXPECT_FALSE(r.ok) << name << ": " << r.json;
        auto j = json::parse(r.json);
        return j.is_object() ? j.value("code", "") + ": " + j.value("message", "") : r.json;
    }
    // Creating a folder that already exists is no error, so a repeated call with the same name
    // returns the same path.
    fs::path folder(std::string_view name) const {
        fs::path p = home.root() / "work" / name;
        fs::create_directories(p);
        return p;
    }
};

TEST_F(AuthoringCommands, ScaffoldValidateEditAndReadBack) {
    // None of the parent folders exist yet, so the scaffold command has to create the whole chain.
    const fs::path pkg = home.root() / "deep" / "er" / "wave";
    auto info =
        ok("quarn_init_package", {{"path", pkg.string()}, {"packagePath", "acme/wave-tools"}, {"name", "Wave"}});
    EXPECT_EQ(info, json({{"name", "Wave"},
                          {"identifier", "acme/wave-tools"},
                          {"version", "0.1.0"},
                          {"description", nullptr},
                          {"path", pkg.string()},
                          {"hasManifest", true}}));
    for (const char* entry : {"quarn.toml", "package.json", "README.md", ".gitignore", "python/__init__.py",
                              "otls/.gitkeep", "tests/.gitkeep"})
        EXPECT_TRUE(fs::exists(pkg / entry)) << entry;
    // Validation reads the manifest back from disk, so equality with the reply of the scaffold
    // shows that what was reported is what was written.
    EXPECT_EQ(ok("quarn_validate_local_package", {{"path", pkg.string()}}), info);
    EXPECT_EQ(error("quarn_init_package", {{"path", pkg.string()}, {"packagePath", "acme/x"}, {"name", "X"}}),
              "validation_error: quarn.toml already exists in this directory");

    // Only the upper bound is given. The lower one is taken from the range already in the
    // manifest, the default "^21", and the two are rewritten together as ">=21, <22".
    auto edited = ok("quarn_update_package_manifest", {{"path", pkg.string()}, {"houdiniMax", "22"}});
    EXPECT_EQ(edited["houdiniMin"], "21");
    EXPECT_EQ(edited["houdiniMax"], "22");
    EXPECT_NE(read_file(pkg / "quarn.toml").find("houdini = \">=21, <22\""), std::string::npos)
        << read_file(pkg / "quarn.toml");
    EXPECT_EQ(ok("quarn_read_package_manifest", {{"path", pkg.string()}}), edited);

    // Description: empty removes it; the package path is checked before anything is written.
    ok("quarn_update_package_manifest", {{"path", pkg.string()}, {"description", "Waves"}});
    EXPECT_EQ(ok("quarn_update_package_manifest", {{"path", pkg.string()}, {"description", ""}})["description"],
              nullptr);
    // The text is kept so that both refused edits can be shown to leave the manifest byte for
    // byte. In the second, the message joins the new lower bound with the stored upper one,
    // '>=abc, <22', so the range is checked after merging.
    const std::string before = read_file(pkg / "quarn.toml");
    EXPECT_TRUE(error("quarn_update_package_manifest", {{"path", pkg.string()}, {"packagePath", "Acme/wave"}})
                    .starts_with("validation_error: Invalid package path 'Acme/wave': "));
    EXPECT_TRUE(error("quarn_update_package_manifest", {{"path", pkg.string()}, {"houdiniMin", "abc"}})
                    .starts_with("validation_error: Invalid Houdini range '>=abc, <22': "));
    EXPECT_EQ(read_file(pkg / "quarn.toml"), before);

    // Without a manifest: a stand-in, and null from the reader.
    const fs::path bare = folder("my-tool");
    EXPECT_EQ(ok("quarn_validate_local_package", {{"path", bare.string()}}), json({{"name", "my-tool"},
                                                                                   {"identifier", ""},
                                                                                   {"version", "0.0.0"},
                                                                                   {"description", nullptr},
                                                                                   {"path", bare.string()},
                                                                                   {"hasManifest", false}}));
    // The stand-in's name is the folder's own as the path spells it.
    const std::pair<std::string, std::string> names[] = {
        {bare.string() + "/", "my-tool"},
        {bare.string() + "//./", "my-tool"},
        {bare.string() + "/..", "unknown"},
        {bare.string() + "/../", "unknown"},
        {"/", "unknown"},
        {(bare / "..").string() + "/my-tool/.", "my-tool"},
    };
    // The name comes from the spelling of the path and not from the disk. Trailing slashes and "."
    // are skipped, so "my-tool//./" still gives my-tool, but a path that ends in ".." or is the
    // root has no name of its own and gives "unknown". The reply repeats the path exactly as it
    // was passed.
    for (const auto& [path, name] : names) {
        const auto got = ok("quarn_validate_local_package", {{"path", path}});
        EXPECT_EQ(got["name"], name) << path;
        EXPECT_EQ(got["path"], path);
    }
    // The reader treats a folder that does not exist like one without a manifest and answers null,
    // whereas the validator refuses a path that is a file.
    EXPECT_EQ(ok("quarn_read_package_manifest", {{"path", (home.root() / "missing").string()}}), nullptr);
    EXPECT_EQ(error("quarn_validate_local_package", {{"path", (pkg / "quarn.toml").string()}}),
              "validation_error: Path is not a directory: " + (pkg / "quarn.toml").string());
}

// The files written into a creator's package folder are written in place:
// a file already at the name keeps its inode and mode (a studio's shared
// folder stays team-writable), and the creator's own drafts beside it, named
// like a writer's temporary, stay byte for byte.
TEST_F(AuthoringCommands, WritesIntoAPackageFolderAreInPlaceAndTouchNothingElse) {
    // A complete manifest, since the edit command has to parse it before it can change the name
    // from "Tool" to "Edited".
    const std::string manifest = "[package]\npath = \"acme/tool\"\nname = \"Tool\"\nversion = \"1.0.0\"\n";
    struct Case {
        std::string what;
        std::string command;
        json args;                          // "path" is added
        std::vector<std::string> existing;  // written with mode 0664 before the command
        std::vector<std::string> drafts;    // "<name>.tmp" of the creator's, beside the targets
        std::string target;                 // a file the command must have written
    };
    const Case cases[] = {
        {"minimal manifest", "add_local_package", {{"targetId", kPersonal}}, {}, {"quarn.toml"}, "quarn.toml"},
        {"scaffold",
         "quarn_init_package",
         {{"packagePath", "acme/tool"}, {"name", "Tool"}},
         {"README.md", ".gitignore"},
         {"quarn.toml", "README.md", ".gitignore", "package.json"},
         "README.md"},
        {"manifest edit",
         "quarn_update_package_manifest",
         {{"name", "Edited"}},
         {"quarn.toml"},
         {"quarn.toml"},
         "quarn.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pkg = folder(c.what);
        // Inode numbers before the command runs. A writer that made a new file and renamed it over
        // the old one would leave a different inode here.
        std::map<std::string, ino_t> inodes;
        for (const auto& name : c.existing) {
            write_file(pkg / name, name == "quarn.toml" ? manifest : "the creator's " + name);
            // Set explicitly because the umask may have removed the group's write permission when
            // the file was created.
            fs::permissions(pkg / name, static_cast<fs::perms>(0664));
            inodes[name] = vo::test::inode_of(pkg / name);
        }
        // These names are where a writer using "<name>.tmp" as its temporary would put it, so such
        // a writer would overwrite the draft or rename it away.
        for (const auto& name : c.drafts) write_file(pkg / (name + ".tmp"), "draft of " + name);

        json args = c.args;
        args["path"] = pkg.string();
        ok(c.command, args);

        for (const auto& name : c.drafts) EXPECT_EQ(read_file(pkg / (name + ".tmp")), "draft of " + name) << name;
        for (const auto& [name, inode] : inodes) {
            EXPECT_EQ(vo::test::inode_of(pkg / name), inode) << name;
            EXPECT_EQ(vo::test::mode_of(pkg / name), 0664u) << name;
            // The content must have changed; otherwise the inode and mode checks would also pass
            // for a file the command had skipped.
            EXPECT_NE(read_file(pkg / name), name == "quarn.toml" ? manifest : "the creator's " + name) << name;
        }
        // symlink_status does not follow links, so a link to a regular file would not pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pkg / c.target)));
        // Nothing else appeared beside them: no temporary of the writer's.
        for (const auto& entry : fs::directory_iterator(pkg)) {
            const std::string name = entry.path().filename().string();
            // Cutting the last four characters turns "quarn.toml.tmp" back into "quarn.toml",
            // which is then looked up among the drafts. A ".tmp" file without a matching draft was
            // left by the command.
            EXPECT_FALSE(name.ends_with(".tmp") &&
                         std::ranges::find(c.drafts, name.substr(0, name.size() - 4)) == c.drafts.end())
                << name;
        }
    }
}

// Whatever stands at the name of a file written into a package folder that
// is not a regular file (a link, a FIFO, a folder) is refused at once: the
// command fails with its own message, nothing waits, and neither the thing
// at the name nor the file a link names changes.
TEST_F(AuthoringCommands, ALinkFifoOrFolderAtAWrittenNameIsRefused) {
    const std::string manifest = "[package]\npath = \"acme/tool\"\nname = \"Tool\"\nversion = \"1.0.0\"\n";
    // The links point into this folder, beside the packages, so a write that followed a link would
    // show up here.
    const fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string command;
        json args;  // "path" is added
        std::string name;
        // What is placed at the name before the command runs.
        vo::test::Planted kind;
        bool dangling;     // the link names a file that does not exist
        std::string want;  // the message; "{}" stands for the folder
    };
    using vo::test::Planted;
    // The scaffold refuses an existing quarn.toml with a different message, so its link at that
    // name has to dangle for the command to get as far as the write. README.md has no such earlier
    // check, and there the link may name a real file. Each command wraps the cause in its own
    // sentence, and for a folder the cause is the system's text, "Is a directory".
    const Case cases[] = {
        {"quarn_update_package_manifest",
         {{"name", "Edited"}},
         "quarn.toml",
         Planted::LinkOutside,
         false,
         "filesystem_error: Failed to write quarn.toml: a symbolic link"},
        {"add_local_package",
         {{"targetId", kPersonal}},
         "quarn.toml",
         Planted::LinkOutside,
         true,
         "filesystem_error: Failed to write quarn.toml into '{}': a symbolic link. The folder may be read-only."},
        {"quarn_init_package",
         {{"packagePath", "acme/tool"}, {"name", "T"}, {"bare", true}},
         "quarn.toml",
         Planted::LinkOutside,
         true,
         "filesystem_error: Failed to create package structure: a symbolic link"},
        {"quarn_init_package",
         {{"packagePath", "acme/tool"}, {"name", "T"}},
         "README.md",
         Planted::LinkOutside,
         false,
         "filesystem_error: Failed to create package structure: a symbolic link"},
        {"quarn_init_package",
         {{"packagePath", "acme/tool"}, {"name", "T"}},
         "README.md",
         Planted::Fifo,
         false,
         "filesystem_error: Failed to create package structure: not a regular file"},
        {"quarn_init_package",
         {{"packagePath", "acme/tool"}, {"name", "T"}},
         "README.md",
         Planted::Folder,
         false,
         "filesystem_error: Failed to create package structure: Is a directory"},
        // Read before anything is written: the reader refuses it.
        {"add_local_package",
         {{"targetId", kPersonal}},
         "quarn.toml",
         Planted::Fifo,
         false,
         "filesystem_error: Failed to read quarn.toml: not a regular file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {} for {}", vo::test::describe(c.kind), c.name, c.command));
        const fs::path pkg = folder("refused-" + std::to_string(n));
        // The counter is raised here, after the folder above has used it, so both names carry the
        // same number: the first case uses "refused-0" and "0.missing" or "0.toml". Separate names
        // keep one case from meeting what another planted.
        const fs::path named = outside / (std::to_string(n++) + (c.dangling ? ".missing" : ".toml"));
        if (!c.dangling) write_file(named, manifest);
        vo::test::plant(pkg / c.name, c.kind, named);

        json args = c.args;
        args["path"] = pkg.string();
        ::alarm(20);  // a write that waits on the FIFO ends the binary here
        // Opening a FIFO that has no process at its other end can block for good. The alarm set
        // before the call would then kill the process by its default action, and clearing it
        // afterwards keeps the limit from running on into the next case.
        const std::string got = error(c.command, args);
        ::alarm(0);
        std::string want = c.want;
        // Messages that name the folder carry a "{}" to fill in; the others have no such mark and
        // are compared as they stand.
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, pkg.string());
        EXPECT_EQ(got, want);
        EXPECT_TRUE(vo::test::still_planted(pkg / c.name, c.kind));
        // A write through a dangling link would create the file it names, so that file must still
        // be absent. Where the link had a real file behind it, that file must still hold the
        // original manifest.
        if (c.dangling) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
        } else if (c.kind == Planted::LinkOutside) {
            EXPECT_EQ(read_file(named), manifest);
        }
    }
}

// Text that is not UTF-8 reaches the window made valid, each broken sequence
// one U+FFFD, instead of turning the reply into the JSON writer's own error:
// an error message that toml++ cut inside a character, and a folder named in
// Latin-1 that an earlier program stored.
TEST_F(AuthoringCommands, TextThatIsNotUtf8ReachesTheWindowMadeValid) {
    using vo::foundation::utf8::from_lossy;
    const fs::path pkg = folder("long-key");
    // One ASCII letter followed by 200 characters of three bytes makes a key of 601 bytes, with
    // characters starting at offsets 1, 4, 7 and so on. Defining it twice makes the parser quote
    // the key in its error and cut it.
    std::string key = "k";
    for (int i = 0; i < 200; ++i) key += "\u4e2d";
    write_file(pkg / "quarn.toml", key + " = 1\n" + key + " = 2\n");
    // The reader is called directly to get the message before the reply layer repairs it. The
    // assertions below confirm that it really is invalid UTF-8; without that, the comparison with
    // the reply would prove nothing.
    auto direct = vo::commands::authoring::read_package_manifest(pkg.string());
    ASSERT_FALSE(direct);
    ASSERT_FALSE(vo::foundation::utf8::is_valid(direct.error().message));
    auto r = call("quarn_read_package_manifest", {{"path", pkg.string()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json),
              vo::model::to_json(vo::model::AppError(direct.error().code, from_lossy(direct.error().message))))
        << r.json;

    auto conn = vo::db::open_connection();
    ASSERT_TRUE(conn.has_value());
    // The cast from a blob stores the bytes as text without checking them, which an ordinary UTF-8
    // string in the statement could not do. The last byte, E9, announces a three-byte character
    // that does not follow, so it becomes one U+FFFD in the replies below.
    ASSERT_TRUE(conn->execute_batch(fmt::format("INSERT INTO dev_packages (name, target_id, path, created_at) VALUES "
                                                "('acme/wave', '{}', CAST(X'2F73747564696F2F636166E9' AS TEXT), 't')",
                                                kPersonal))
                    .has_value());
    EXPECT_EQ(ok("list_all_dev_packages").at(0)["path"], from_lossy("/studio/caf\xE9"));
    EXPECT_EQ(error("open_dev_package_dir", {{"name", "acme/wave"}}),
              "filesystem_error: Dev package path no longer exists: " + from_lossy("/studio/caf\xE9"));
}

TEST_F(AuthoringCommands, InitBuildsTheHoudiniRangeAndVersion) {
    struct Case {
        json extra;
        std::string want;  // the houdini line, or the error
    };
    // One bound gives a one-sided range, two are joined with a comma, and none gives the default
    // "^21". An empty string counts as not given, so two empty bounds also give the default.
    const Case cases[] = {
        {json::object(), "houdini = \"^21\""},
        {{{"houdiniMin", "20.5"}}, "houdini = \">=20.5\""},
        {{{"houdiniMax", "21.0"}}, "houdini = \"<21.0\""},
        {{{"houdiniMin", "20.5"}, {"houdiniMax", "21.0"}}, "houdini = \">=20.5, <21.0\""},
        {{{"houdiniMin", ""}, {"houdiniMax", ""}}, "houdini = \"^21\""},
        {{{"houdiniMin", "abc"}}, "validation_error: Invalid Houdini range '>=abc': "},
        {{{"packagePath", "acme"}}, "validation_error: Invalid package path 'acme': "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        const fs::path pkg = home.root() / "init" / std::to_string(n++);
        json args = {{"path", pkg.string()}, {"packagePath", "acme/tool"}, {"name", "T"}, {"bare", true}};
        // The extra arguments replace defaults of the same name, which is how the "acme" row swaps
        // in its invalid package path.
        args.update(c.extra);
        auto r = call("quarn_init_package", args);
        if (c.want.starts_with("validation_error")) {
            // The command runs a second time and must fail in the same way, which it could not do
            // if the first attempt had left a manifest. The folder itself does remain, because it
            // is created before the arguments are refused.
            EXPECT_TRUE(error("quarn_init_package", args).starts_with(c.want));
            EXPECT_TRUE(fs::is_directory(pkg));
            EXPECT_FALSE(fs::exists(pkg / "quarn.toml"));
            continue;
        }
        ASSERT_TRUE(r.ok) << r.json;
        // The wanted text includes the closing quote, so a longer range that merely starts the
        // same way would not match.
        EXPECT_NE(read_file(pkg / "quarn.toml").find(c.want), std::string::npos) << read_file(pkg / "quarn.toml");
        EXPECT_FALSE(fs::exists(pkg / "otls"));  // bare: the manifest alone
    }
    // Unlike an empty bound, an empty version is taken as given and kept, and the default 0.1.0 is
    // not used.
    auto empty_version =
        ok("quarn_init_package",
           {{"path", (home.root() / "v").string()}, {"packagePath", "acme/tool"}, {"name", "T"}, {"version", ""}});
    EXPECT_EQ(empty_version["version"], "");
}

// An edit that the disk cannot take is reported with the system's word for
// it, and leaves no other file in the folder.
TEST_F(AuthoringCommands, AFailedEditIsReportedAndLeavesNoOtherFile) {
    const fs::path pkg = folder("edit");
    ok("quarn_init_package", {{"path", pkg.string()}, {"packagePath", "acme/tool"}, {"name", "T"}, {"bare", true}});
    // Compared after the failure, to show that the manifest was not replaced by another file.
    const auto inode = vo::test::inode_of(pkg / "quarn.toml");

    // No file may grow past 8 bytes while the edit runs.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Passing the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with EFBIG instead, and its text is the "File too large"
    // expected below.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = call("quarn_update_package_manifest", {{"path", pkg.string()}, {"name", "A much longer name"}});
    // The limit covers the whole process, including what the test framework writes, so it is
    // lifted before any result of the edit is checked.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json)["message"], "Failed to write quarn.toml: File too large") << r.json;
    EXPECT_EQ(vo::test::inode_of(pkg / "quarn.toml"), inode);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(pkg)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"quarn.toml"});
}

TEST_F(AuthoringCommands, LocalPackagesLinkPersonalProjectsOnly) {
    // The identifier is made from the folder's name in lower case with hyphens for the spaces,
    // "local/my-tool-2", while the manifest keeps the name as written.
    const fs::path tool = folder("My Tool 2");
    auto link = ok("add_local_package", {{"path", tool.string()}, {"targetId", kPersonal}});
    EXPECT_EQ(link["name"], "local/my-tool-2");
    EXPECT_EQ(link["path"], tool.string());
    EXPECT_EQ(read_file(tool / "quarn.toml"),
              "[package]\npath = \"local/my-tool-2\"\nname = \"My Tool 2\"\nversion = \"0.1.0\"\n");
    // The same folder renews the link; another folder under the same identifier is refused.
    ok("add_local_package", {{"path", tool.string()}, {"targetId", kPersonal}});
    // A copy of the manifest gives the second folder the same identifier, so the two compete for
    // one link. The refusal names the folder already linked, and the count below shows that still
    // one link exists.
    const fs::path twin = folder("twin");
    write_file(twin / "quarn.toml", read_file(tool / "quarn.toml"));
    EXPECT_EQ(error("add_local_package", {{"path", twin.string()}, {"targetId", kPersonal}}),
              "validation_error: A different folder is already linked as 'local/my-tool-2' on this project (" +
                  tool.string() + "). Remove it first or rename the package.");
    EXPECT_EQ(ok("list_local_packages", {{"targetId", kPersonal}}).size(), 1u);

    for (auto target : {kTeam, kOrgProject}) {
        EXPECT_EQ(error("add_local_package", {{"path", tool.string()}, {"targetId", target}}),
                  "validation_error: Local packages are only supported on personal projects");
        EXPECT_EQ(error("list_local_packages", {{"targetId", target}}),
                  "validation_error: Local packages are only supported on personal projects");
    }
    EXPECT_EQ(error("list_local_packages", {{"targetId", ""}}), "validation_error: target_id must not be empty");

    ok("open_local_package_dir", {{"name", "local/my-tool-2"}, {"targetId", kPersonal}});
    EXPECT_EQ(opened, std::vector<std::string>{tool.string()});
    // Removing a link that is already gone succeeds as well, so the command can be repeated.
    EXPECT_EQ(ok("remove_local_package", {{"name", "local/my-tool-2"}, {"targetId", kPersonal}}), nullptr);
    EXPECT_EQ(ok("remove_local_package", {{"name", "local/my-tool-2"}, {"targetId", kPersonal}}), nullptr);
    EXPECT_EQ(ok("list_local_packages", {{"targetId", kPersonal}}), json::array());
    EXPECT_EQ(error("open_local_package_dir", {{"name", "local/my-tool-2"}, {"targetId", kPersonal}}),
              "validation_error: No local package linked for 'local/my-tool-2'");
    // Removing the link leaves the folder and the manifest written into it on disk.
    EXPECT_TRUE(fs::exists(tool / "quarn.toml"));
}

TEST_F(AuthoringCommands, MinimalManifestsNameTheFolder) {
    struct Case {
        std::string folder;
        std::string identifier;
    };
    // Letters are lowered, runs of other characters become one hyphen, and hyphens at the ends are
    // dropped: "--Foo__Bar--" gives foo-bar. Non-ASCII letters count as other characters, and a
    // name with nothing left falls back to "package". The second literal is split because "c" is a
    // hex digit and would otherwise be read as part of the \xaf escape.
    const Case cases[] = {
        {"--Foo__Bar--", "local/foo-bar"},
        {"\xc3\x9c"
         "n\xc3\xaf"
         "code",
         "local/n-code"},
        {"___", "local/package"},
        {"say \"hi\" \\ there", "local/say-hi-there"},
        {"line\nbreak", "local/line-break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path dir = folder(c.folder);
        EXPECT_EQ(ok("add_local_package", {{"path", dir.string()}, {"targetId", kPersonal}})["name"], c.identifier);
        // The written manifest reads back with the folder's own name.
        auto info = ok("quarn_validate_local_package", {{"path", dir.string()}});
        // Quotes, backslashes and the line break come back unchanged only if they were escaped
        // when the manifest was written.
        EXPECT_EQ(info["name"], c.folder);
        EXPECT_EQ(info["identifier"], c.identifier);
    }
    const fs::path acme = folder("acme");
    // When a manifest exists, its path gives the identifier, not the folder's name.
    write_file(acme / "quarn.toml", "[package]\npath = \"acme/tool\"\nname = \"Tool\"\nversion = \"1.0.0\"\n");
    EXPECT_EQ(ok("add_local_package", {{"path", acme.string()}, {"targetId", kPersonal}})["name"], "acme/tool");
}

// What the UI receives: a record with its keys in the record's own order
// (byte for byte), an error with its keys sorted.
TEST_F(AuthoringCommands, RepliesKeepTheRecordsKeyOrder) {
    const fs::path pkg = home.root() / "ordered";
    auto created = call("quarn_init_package", {{"path", pkg.string()}, {"packagePath", "acme/z"}, {"name", "Z"}});
    ASSERT_TRUE(created.ok) << created.json;
    // The comparison is made on raw text with ordered_json, because the plain json type sorts its
    // keys and would hide a change of order.
    EXPECT_EQ(created.json, nlohmann::ordered_json({{"name", "Z"},
                                                    {"identifier", "acme/z"},
                                                    {"version", "0.1.0"},
                                                    {"description", nullptr},
                                                    {"path", pkg.string()},
                                                    {"hasManifest", true}})
                                .dump());
    ok("add_dev_package", {{"name", "acme/wave"}, {"path", folder("w").string()}, {"targetId", kPersonal}});
    auto listed = call("list_all_dev_packages");
    ASSERT_TRUE(listed.ok);
    const auto first = nlohmann::ordered_json::parse(listed.json).at(0);
    // Just the keys are compared for this record, since createdAt holds a time that differs from
    // run to run.
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "targetId", "path", "createdAt"})) << listed.json;

    auto refused = call("list_dev_packages", {{"targetId", ""}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"({"code":"validation_error","message":"target_id must not be empty"})");
}

TEST_F(AuthoringCommands, DevPackagesOnAnyKnownTarget) {
    const fs::path one = folder("one");
    const fs::path two = folder("two");
    auto first = ok("add_dev_package", {{"name", "acme/wave"}, {"path", one.string()}, {"targetId", kTeam}});
    EXPECT_EQ(first["targetId"], kTeam);
    // The same name on the same target replaces the earlier folder, so the list holds one entry,
    // equal to the second reply.
    auto second = ok("add_dev_package", {{"name", "acme/wave"}, {"path", two.string()}, {"targetId", kTeam}});
    auto listed = ok("list_dev_packages", {{"targetId", kTeam}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], second);
    ok("add_dev_package", {{"name", "acme/wave"}, {"path", one.string()}, {"targetId", kOrgProject}});
    ok("add_dev_package", {{"name", "acme/tools"}, {"path", one.string()}, {"targetId", kPersonal}});
    // The three are acme/wave on the team target, acme/wave on the organization's project and
    // acme/tools on the personal one.
    EXPECT_EQ(ok("list_all_dev_packages").size(), 3u);

    // The target "zz" is unknown in all three calls, yet the first two report the path. The checks
    // thus run in the order exists, is a folder, known target.
    EXPECT_EQ(error("add_dev_package", {{"name", "x/y"}, {"path", (one / "nope").string()}, {"targetId", "zz"}}),
              "validation_error: Path does not exist: " + (one / "nope").string());
    write_file(one / "file", "x");
    EXPECT_EQ(error("add_dev_package", {{"name", "x/y"}, {"path", (one / "file").string()}, {"targetId", "zz"}}),
              "validation_error: Path is not a directory: " + (one / "file").string());
    EXPECT_EQ(error("add_dev_package", {{"name", "x/y"}, {"path", one.string()}, {"targetId", "zz"}}),
              "validation_error: Unknown dev-override target: zz");
    EXPECT_EQ(error("list_dev_packages", {{"targetId", ""}}), "validation_error: target_id must not be empty");

    // The first override in list order (lowest target id) is the one opened.
    ok("open_dev_package_dir", {{"name", "acme/wave"}});
    // The organization project's id starts with "0" and sorts before "team-42", so its folder,
    // one, is opened.
    EXPECT_EQ(opened, std::vector<std::string>{one.string()});
    // With that link removed, the team's link is next, and it names the second folder. Deleting
    // that folder leaves the link in place, and opening it reports the missing path.
    EXPECT_EQ(ok("remove_dev_package", {{"name", "acme/wave"}, {"targetId", kOrgProject}}), nullptr);
    fs::remove_all(two);
    EXPECT_EQ(error("open_dev_package_dir", {{"name", "acme/wave"}}),
              "filesystem_error: Dev package path no longer exists: " + two.string());
    EXPECT_EQ(error("open_dev_package_dir", {{"name", "none/here"}}),
              "validation_error: No dev package linked for 'none/here'");
}

TEST_F(AuthoringCommands, PackIntoTheArchivesFolderSignedWithTheUsersKey) {
    const fs::path pkg = folder("pack");
    ok("quarn_init_package",
       {{"path", pkg.string()}, {"packagePath", "acme/my-tool"}, {"name", "My Tool"}, {"version", "1.2.0"}});
    // Packing has to succeed with quarn.toml as the only manifest in the folder.
    fs::remove(pkg / "package.json");
    auto unsigned_pack = ok("quarn_pack_package", {{"path", pkg.string()}});
    // The archive's name joins package path and version, with the slash turned into a hyphen so
    // that it stays one file name.
    const fs::path archive = home.vostrelle() / "archives" / "acme-my-tool-1.2.0.zip";
    EXPECT_EQ(unsigned_pack["archivePath"], archive.string());
    EXPECT_EQ(unsigned_pack["signature"], nullptr);
    EXPECT_EQ(unsigned_pack["keyId"], nullptr);
    EXPECT_EQ(unsigned_pack["name"], "acme/my-tool");
    EXPECT_EQ(unsigned_pack["sizeBytes"], fs::file_size(archive));

    const fs::path key = home.home() / ".quarn" / "signing-key.bin";
    fs::create_directories(key.parent_path());
    // The key is written where the pack command looks for it under the test's home, so its
    // presence is all that changes between the two packs.
    ASSERT_EQ(std::system(("/usr/bin/openssl genpkey -algorithm ed25519 -out '" + key.string() + "'").c_str()), 0);
    auto signed_pack = ok("quarn_pack_package", {{"path", pkg.string()}});
    // An Ed25519 signature has 64 bytes, and Base64 turns every 3 bytes into 4 characters with the
    // last group padded: 22 groups give 88.
    EXPECT_EQ(signed_pack["signature"].get<std::string>().size(), 88u);
    EXPECT_EQ(signed_pack["keyId"].get<std::string>().size(), 16u);
    // Equal hashes show that packing an unchanged folder gives the same archive bytes and that the
    // signature is kept outside the archive.
    EXPECT_EQ(signed_pack["sha256"], unsigned_pack["sha256"]);

    EXPECT_EQ(error("quarn_pack_package", {{"path", folder("empty").string()}}),
              "validation_error: No quarn.toml found at " + folder("empty").string());
}

}  // namespace
