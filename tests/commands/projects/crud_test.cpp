// The project commands over a real projects.db: creation and its defaults,
// the package-spec check, listing by owner, three-way updates, reordering and
// deletion with its tombstone, and a failing tray hook after a commit.

#include "commands/projects/crud.hpp"
#include "commands/launch/claude_plugins.hpp"
#include "commands/projects/records.hpp"

#include "db/project_tombstones.hpp"
#include "db/projects.hpp"
#include "db/projects_json.hpp"
#include "foundation/io/app_dirs.hpp"
#include "projects_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vo::commands::projects {
namespace {

using model::ErrorCode;
using test::ProjectsFixture;

// Sets only these two fields, so whatever else a created project holds shows the command's own
// defaults.
CreateProjectRequest named(std::string name) {
    CreateProjectRequest r;
    r.name = std::move(name);
    r.houdini_version = "20.5.410";
    return r;
}

// Keeps the order of the list, so comparing the result checks the listing order as well as its
// content.
std::vector<std::string> names(const std::vector<db::Project>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

using Crud = ProjectsFixture;

TEST_F(Crud, CreateFillsDefaultsAndPlacesNewProjectsFirst) {
    // The empty first argument passes no tray hook.
    auto first = create_project({}, named("A"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->platform, db::project::Platform::Linux);  // the host's
    EXPECT_TRUE(first->include_default_package);
    EXPECT_EQ(first->sync_status, db::SyncStatus::Local);
    EXPECT_EQ(first->remote_id, std::nullopt);
    // A new project goes one below the smallest position in use: the first gets -1 and the second,
    // further down, -2.
    EXPECT_EQ(first->sort_order, -1);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_EQ(first->last_used, first->created_at);
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(first->id.size(), 36u);
    {
        // Reads the row back and compares it with the returned project, so a default that was
        // reported but not stored would show.
        auto c = conn();
        EXPECT_EQ(db::projects::db_get_project_by_id(c, first->id).value(), *first);
    }
    // The variable overrides the detected host, and the platform default follows it at the next
    // creation.
    home_.set_env("VO_HOST_PLATFORM", "macos");
    auto second = create_project({}, named("B"));
    EXPECT_EQ(second->sort_order, -2);
    EXPECT_EQ(second->platform, db::project::Platform::Macos);

    ASSERT_TRUE(reorder_projects({}, {first->id}));  // A at 0, B stays at -2
    // This is the smallest 32-bit integer, where the usual step to one below would overflow.
    exec("UPDATE projects SET sort_order = -2147483648 WHERE name = 'B'");
    // The smallest position cannot go lower: the new project shares it and
    // comes first as the newest.
    EXPECT_EQ(create_project({}, named("C"))->sort_order, -2147483648);
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(Crud, PackageSpecsNeedACreatorPrefix) {
    struct Case {
        std::vector<std::string> specs;
        std::optional<std::string> refused;
    };
    // The text after the last '@' is the version, and the slash must come before it. A leading '@'
    // starts no version, so @acme/tools passes, and a lone / passes too, which shows that the
    // halves around the slash may be empty. A good spec does not hide a bad one later in the same
    // list.
    const Case cases[] = {
        {{"acme/tools@1.0", "acme/tools"}, std::nullopt},
        {{"@acme/tools", "acme/tools@", "/"}, std::nullopt},
        {{"a@b/c@2"}, std::nullopt},  // the slash lies before the last '@'
        {{"acme/tools@1", "tools@1"}, "tools@1"},
        {{"tools"}, "tools"},
        {{"tools@1/2"}, "tools@1/2"},  // the slash lies after the last '@'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.specs.back());
        auto checked = validate_package_ids(c.specs);
        ASSERT_EQ(checked.has_value(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(checked.error().code, ErrorCode::ValidationError);
            // The message quotes the refused spec as it was given, version included: 'tools@1',
            // not 'tools'.
            EXPECT_EQ(checked.error().message, "Package '" + *c.refused +
                                                   "' is missing its creator prefix. Expected format: "
                                                   "creator/package-name[@version].");
        }
    }
    auto request = named("A");
    request.package_ids = {"tools"};
    // Creation runs the same check before it stores anything, hence the count of 0 after it.
    EXPECT_EQ(create_project({}, request).error().code, ErrorCode::ValidationError);
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Crud, ListingShowsTheOwnersRowsAndClaimsOwnerlessOnes) {
    // Nobody is signed in yet, so this row is stored without an owner.
    ASSERT_TRUE(create_project({}, named("Unowned")));
    exec(
        "INSERT INTO projects (id, name, houdini_version, user_id, created_at, updated_at, last_used) VALUES "
        "('other', 'Theirs', '20', 'u2', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')");
    // Signed out, the listing holds the ownerless row and leaves out the one of u2.
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"Unowned"}));
    sign_in("u1");
    ASSERT_TRUE(create_project({}, named("Mine")));
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"Mine", "Unowned"}));
    // Unowned now has u1 written into its row, which together with Mine makes 2, while the row of
    // u2 keeps its owner.
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects WHERE user_id = 'u1'"), 2);
}

// A sign-in that is there but cannot be read is no sign-out: the listing on
// both surfaces, and a creation that would store an ownerless row, fail with
// the read's message instead of answering with no one's projects.
TEST_F(Crud, AnUnreadableSignInFailsTheListingInsteadOfEmptyingIt) {
    sign_in("u1");
    ASSERT_TRUE(create_project({}, named("Mine")));
    ASSERT_EQ(names(get_projects().value()), (std::vector<std::string>{"Mine"}));
    // A directory in place of the file makes the read fail with a fixed system error, even for a
    // test run as root, whom file permissions would not stop.
    std::filesystem::remove(home_.vostrelle() / "credentials.json");
    std::filesystem::create_directories(home_.vostrelle() / "credentials.json");

    constexpr std::string_view kRead = "Failed to read credentials file: Is a directory";
    const auto listed = get_projects();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, kRead);
    const table::Reply reply = get_projects_reply();
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.text().find(kRead), std::string_view::npos) << reply.text();
    const auto remote = get_projects_remote_text();
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().message, kRead);
    auto created = create_project({}, named("Nobody's"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, ErrorCode::InternalError);
    // The refused creation left no row behind: Mine has its owner, so any ownerless row would be
    // the new one.
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects WHERE user_id IS NULL"), 0);
}

// The listing written straight from the rows against the same listing
// written through trees, on both surfaces: the same bytes whatever the rows
// hold, and where the writer gives up (a row it cannot take as it is), the
// tree path's answer, errors included.
TEST_F(Crud, TheListingWrittenFromRowsIsTheTreeWrittenOneByteForByte) {
    // The rows below give their values by position in this column list. The text must end in
    // exactly "VALUES ", because long_list cuts that many characters off to put a SELECT in their
    // place.
    constexpr std::string_view kInsert =
        "INSERT INTO projects (id, name, houdini_version, description, platform, houdini_path, scene_path, "
        "hip_path, env_vars, package_ids, banner_url, organization_slug, sync_status, remote_id, last_used, "
        "created_at, updated_at, include_default_package, env_var_methods, disabled_package_ids, splash_url, "
        "sort_order, disabled_env_vars, user_id) VALUES ";
    // Every column used, escapes and non-ASCII text, the platform in another
    // case, times with offsets and long fractions; the bare minimum; a
    // project of another owner.
    const std::string clean =
        std::string(kInsert) +
        "('p1', 'Shot \"010\" \\ tab\t nl\n ctl' || char(1) || ' é 日本 😀', '20.5.410', 'desc', 'LINUX', "
        "'/opt/hfs', '/s', '/h.hip', '{\"B\":\"2\",\"A\":\"x\\u0000y\",\"é\":\"\\\"\"}', "
        "'[\"acme/a@1\",\"b/c\"]', 'https://x/b.png', 'org', 'modified', 'r1', "
        "'2026-01-02T03:04:05.123456789+02:00', '2026-01-01T00:00:00Z', '2026-01-03T00:00:00.5+00:00', 0, "
        "'{\"A\":\"prepend\",\"B\":\"append\",\"C\":\"set\"}', '[\"x/y\"]', 'https://x/s.png', -7, '[\"A\"]', NULL),"
        "('p2', 'Bare', '21', NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, NULL, 'local', NULL, "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 1, '{}', '[]', "
        "NULL, NULL, '[]', NULL),"
        "('p3', 'Other owner', '21', NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, NULL, 'synced', NULL, "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 1, '{}', '[]', "
        "NULL, NULL, '[]', 'u2'),"
        // Stored as this program writes them, copied as they are...
        "('p4', 'Written', '21', NULL, 'linux', NULL, NULL, NULL, '{\"A\":\"1\",\"B\":\"2\"}', "
        "'[\"a/b@1\",\"c/d\"]', NULL, NULL, 'local', NULL, '2026-01-01T00:00:00.250+00:00', "
        "'2026-01-01T00:00:00.123456+00:00', '2026-01-01T00:00:00+00:00', 1, '{\"A\":\"prepend\"}', "
        "'[\"a/b\"]', NULL, 3, '[\"B\"]', NULL),"
        // ...and near misses of that form, which must be read and written afresh.
        "('p5', 'Near misses', '21', NULL, NULL, NULL, NULL, NULL, '{\"B\":\"1\",\"A\":\"2\",\"A\":\"3\"}', "
        "'[ \"x/y\" ,\"z/w\"]', NULL, NULL, 'local', NULL, '2026-01-01T23:59:60+00:00', "
        "'2026-01-01T00:00:00.250000+00:00', '2026-01-01t00:00:00.000+00:00', 1, '{\"Z\":\"append\",\"A\":\"set\"}', "
        "'[]', NULL, 4, '[\"A\",\"A\"]', NULL)";
    // Makes a single row in which name, variables, time and status are SQL expressions, so that a
    // case can pass a CAST or a blob; the id is quoted here instead. The format arguments follow
    // the column order, with the status before the time, unlike the parameters. Doubled braces are
    // the format library's escape and come out as single ones.
    const auto row = [&](std::string_view id, std::string_view name, std::string_view env_vars,
                         std::string_view last_used, std::string_view sync_status) {
        return fmt::format(
            "{}('{}', {}, '21', NULL, NULL, NULL, NULL, NULL, {}, '[]', NULL, NULL, {}, NULL, {}, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 1, '{{}}', '[]', NULL, "
            "NULL, '[]', NULL)",
            kInsert, id, name, env_vars, sync_status, last_used);
    };
    // Carries its own SQL quotes, as row puts the time into the statement unquoted.
    const std::string fine_time = "'2026-01-01T00:00:00+00:00'";
    // A list long enough that its later rows are written beside the reading,
    // listed in reverse; the row `bad` (-1: none) will not read.
    const auto long_list = [&](int bad) {
        // The recursive query counts i from 0 to 1999, which gives 2000 rows. The position is 1999
        // - i, so the row with i = 1999 is listed first. Since i is never -1, that argument leaves
        // all times readable.
        return fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) {} "
            "SELECT 'id' || i, 'Shot ' || i || CASE WHEN i % 7 = 0 THEN ' \"é\"' ELSE '' END, '21', "
            "CASE WHEN i % 3 = 0 THEN 'd' || i END, 'linux', NULL, NULL, '/h' || i || '.hip', "
            "'{{\"A\":\"' || i || '\"}}', '[\"a/b\"]', NULL, NULL, 'synced', NULL, "
            "CASE WHEN i = {} THEN 'yesterday' ELSE '2026-01-02T03:04:05.250+00:00' END, "
            "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 1, '{{}}', '[]', NULL, 1999 - i, '[]', "
            "NULL FROM n",
            std::string_view(kInsert).substr(0, kInsert.size() - std::string_view("VALUES ").size()), bad);
    };
    struct Case {
        std::string_view what;
        std::string rows;
        bool written;  // taken by the row writer, not the fallback
    };
    // Where the last field is false the row writer refuses the rows, yet the listing must still
    // give the tree path's answer, be it an error or, as for the name that is not UTF-8, a good
    // reply. In the long lists the bad row is placed by 1999 - i: i = 99 is listed at 1900, and i
    // = 1999 - 512 = 1487 at 512, counting from 0.
    const Case cases[] = {
        {"none", "", true},
        {"clean", clean, true},
        {"not UTF-8",
         row("q", "'ok ' || CAST(X'FF41' AS TEXT) || ' ' || CAST(X'E282' AS TEXT)", "NULL", fine_time, "'local'"),
         false},
        {"not UTF-8 in a variable",
         row("q", "'n'", "'{\"K\":\"' || CAST(X'C0AF' AS TEXT) || '\"}'", fine_time, "'local'"), false},
        {"a time that will not read", row("q", "'n'", "NULL", "'yesterday'", "'local'"), false},
        {"corrupt variables", row("q", "'n'", "'{\"K\":1}'", fine_time, "'local'"), false},
        {"an unknown status", row("q", "'n'", "NULL", fine_time, "'pending'"), false},
        {"a day that does not exist", row("q", "'n'", "NULL", "'2026-02-30T00:00:00+00:00'", "'local'"), false},
        {"a blob for a name", row("q", "X'41'", "NULL", fine_time, "'local'"), false},
        {"a long list", long_list(-1), true},
        {"a long list with a time that will not read late in it", long_list(99), false},
        {"a long list with a time that will not read where the writing moves aside", long_list(1999 - 512), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty table, so a row that cannot be read does not spoil the
        // cases after it.
        exec("DELETE FROM projects");
        if (!c.rows.empty()) exec(c.rows);
        // The tree path first: the listing numbers unplaced rows once.
        const table::Reply tree_reply = table::detail::reply_of(get_projects());
        // Lists once more through the tree path, now for the remote surface, whose text is
        // compared with this value below.
        auto tree_value = table::detail::result_value(get_projects());
        const table::Reply reply = get_projects_reply();
        const auto text = get_projects_remote_text();
        EXPECT_EQ(reply.ok, tree_reply.ok);
        EXPECT_EQ(reply.text(), tree_reply.text());
        // Both sides must agree on success before either is opened, because the branch below asks
        // only text and then reads the same side of tree_value.
        ASSERT_EQ(text.has_value(), tree_value.has_value());
        if (text) EXPECT_EQ(**text, table::remote_json_text(*tree_value));
        else EXPECT_EQ(text.error().message, tree_value.error().message);
        // Equal bytes do not tell which path ran, as the fallback gives them too. So the writer is
        // also called directly, with no user, as nobody is signed in here.
        auto c2 = conn();
        EXPECT_EQ(db::projects::write_projects_json(c2, std::nullopt, db::projects::JsonForm::Ui).has_value(),
                  c.written);
        if (c.what == "clean") {
            // The clean rows really went through the writer, both forms.
            EXPECT_NE(reply.text().find(R"({"id":"p2","remoteId":null,"name":"Bare",)"), std::string::npos)
                << reply.text();
            ASSERT_TRUE(text.has_value());
            // The remote form sorts its keys, so an object opens with bannerUrl where the other
            // form opens with id. The stored offset +00:00 comes out as Z.
            EXPECT_NE((*text)->find(R"({"bannerUrl":null,"createdAt":"2026-01-01T00:00:00Z",)"), std::string::npos)
                << **text;
            EXPECT_NE((*text)->find(R"("envVarMethods":{"A":"prepend","B":"append","C":"set"})"), std::string::npos);
        }
        if (c.what == "not UTF-8") {
            // Answered on both surfaces, each broken sequence one U+FFFD.
            EXPECT_TRUE(reply.ok);
            // The literal is split before the A because a \x escape takes in all hex digits that
            // follow, and A is one. The byte FF gives one replacement character, and the
            // unfinished pair E2 82 also gives just one.
            EXPECT_NE(reply.text().find("\"ok \xEF\xBF\xBD"
                                        "A \xEF\xBF\xBD\""),
                      std::string::npos)
                << reply.text();
            EXPECT_TRUE(text.has_value());
        }
    }
}

// A listing is kept between calls while no project row changes: every change,
// from this program or any other connection to the file, and a change of who
// is signed in, gives the new listing at once, on both surfaces.
TEST_F(Crud, AKeptListingNeverOutlivesAChangeToItsRows) {
    // Returns copies of both texts, so a listing held by the test keeps its content when the rows
    // change and a new one is made.
    const auto both = [] {
        const table::Reply reply = get_projects_reply();
        EXPECT_TRUE(reply.ok);
        auto text = get_projects_remote_text();
        EXPECT_TRUE(text.has_value());
        return std::pair{std::string(reply.text()), text ? **text : std::string()};
    };
    // Writes both forms straight from the rows, past anything the listing commands keep. It passes
    // no user, so it can be compared with both() only while nobody is signed in.
    const auto fresh = [&] {
        auto c = conn();
        return std::pair{*db::projects::write_projects_json(c, std::nullopt, db::projects::JsonForm::Ui),
                         *db::projects::write_projects_json(c, std::nullopt, db::projects::JsonForm::Sorted)};
    };
    ASSERT_TRUE(create_project({}, named("First")));
    const auto first = both();
    EXPECT_EQ(both(), first);
    EXPECT_NE(first.first.find("First"), std::string::npos);

    // These run as plain SQL, not through the project commands, so no command can announce the
    // change. The order matters: the delete removes the row that the insert before it added, and
    // after every step the listing has to differ from the previous one.
    const std::string_view changes[] = {
        "UPDATE projects SET name = 'Renamed elsewhere'",
        "UPDATE projects SET last_used = '2026-05-01T00:00:00+00:00'",
        "INSERT INTO projects (id, name, houdini_version, last_used, created_at, updated_at, sort_order) VALUES "
        "('raw', 'Inserted elsewhere', '21', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00', -5)",
        "DELETE FROM projects WHERE id = 'raw'",
    };
    auto before = both();
    for (const auto change : changes) {
        SCOPED_TRACE(change);
        exec(std::string(change));
        const auto after = both();
        // Without this check a statement that changed nothing visible would pass, since the old
        // listing would then equal the fresh one.
        EXPECT_NE(after, before);
        EXPECT_EQ(after, fresh());
        before = after;
    }
    ASSERT_TRUE(create_project({}, named("Second")));
    EXPECT_EQ(both(), fresh());

    // Signed in, the ownerless rows become the user's, and another user's
    // listing is never the one kept for the first.
    sign_in("u1");
    const auto mine = both();
    EXPECT_NE(mine.first.find("Second"), std::string::npos);
    sign_in("u2");
    // By now the rows belong to u1, so u2 gets an empty array and not the text kept from the call
    // before.
    EXPECT_EQ(both().first, "[]");
    sign_in("u1");
    EXPECT_EQ(both(), mine);

    // Unchanged, the kept text itself is handed out again, never a copy.
    EXPECT_EQ(get_projects_reply().shared_json.get(), get_projects_reply().shared_json.get());
    // Compares addresses. Both results live until the end of the statement, so equal addresses
    // cannot come from one buffer being freed and allocated again.
    EXPECT_EQ(get_projects_remote_text()->get(), get_projects_remote_text()->get());

    // Another process renames a project: the next listing shows it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own connection, because an SQLite connection must not be carried
        // across a fork.
        auto other = db::Connection::open(db::get_db_path().value());
        const bool renamed =
            other && other->execute("UPDATE projects SET name = 'Renamed by another process' WHERE name = 'Second'");
        ::_exit(renamed ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child makes sure that the rename is committed before the parent lists again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(both().first.find("Renamed by another process"), std::string::npos);
}

TEST_F(Crud, UpdateAppliesEachKindOfField) {
    auto request = named("A");
    request.description = "d";
    request.hip_path = "/h.hip";
    request.platform = db::project::Platform::Linux;
    request.env_vars = db::EnvVars{{"X", "1"}};
    auto created = create_project({}, request).value();
    // A new project is Local, so it is set to synced first to let the change to Modified show.
    exec("UPDATE projects SET sync_status = 'synced'");

    // With only the id given, every other field is absent, which keeps the stored values but still
    // renews the time and the sync status.
    db::UpdateProjectRequest only_id;
    only_id.id = created.id;
    auto touched = update_project({}, only_id).value();
    EXPECT_EQ(touched.sync_status, db::SyncStatus::Modified);
    EXPECT_GT(touched.updated_at, created.updated_at);
    EXPECT_EQ(touched.description, "d");
    EXPECT_EQ(touched.sort_order, created.sort_order);
    EXPECT_EQ(touched.created_at, created.created_at);

    // Read from JSON because a null and a missing key can mean different things there. A null
    // clears the description but leaves name and platform as they are, an empty hipPath is stored
    // as an empty text, and an empty envVars object removes all variables.
    auto edit = foundation::json::read_text<db::UpdateProjectRequest>(
        R"({"id":")" + created.id +
        R"(","name":null,"description":null,"hipPath":"","bannerUrl":"b","platform":null,"envVars":{}})");
    auto edited = update_project({}, *edit).value();
    EXPECT_EQ(edited.name, "A");
    EXPECT_EQ(edited.description, std::nullopt);
    EXPECT_EQ(edited.hip_path, "");
    EXPECT_EQ(edited.banner_url, "b");
    EXPECT_EQ(edited.platform, db::project::Platform::Linux);
    EXPECT_TRUE(edited.env_vars.empty());
    // Asked of the table itself, to tell the empty text from the NULL that a cleared field gets.
    EXPECT_EQ(text("SELECT hip_path FROM projects"), "");
    EXPECT_EQ(text("SELECT description FROM projects"), std::nullopt);

    db::UpdateProjectRequest bad = only_id;
    bad.package_ids = std::vector<std::string>{"nocreator"};
    EXPECT_EQ(update_project({}, bad).error().code, ErrorCode::ValidationError);
    // An unknown id is an error for an update, whereas deletion accepts one.
    db::UpdateProjectRequest ghost;
    ghost.id = "ghost";
    EXPECT_EQ(update_project({}, ghost).error().message, "Project not found");
}

TEST_F(Crud, ReorderWritesPositionsLaterRepeatsWin) {
    auto a = create_project({}, named("a")).value();
    auto b = create_project({}, named("b")).value();
    auto c = create_project({}, named("c")).value();
    // An id without a row is passed over, and the ids around it still get their order.
    ASSERT_TRUE(reorder_projects({}, {c.id, a.id, "nobody", b.id}));
    EXPECT_EQ(names(get_projects().value()), (std::vector<std::string>{"c", "a", "b"}));
    // Each id is stored with its index in the list: b gets 0, c gets 1, then b is written again
    // with 2.
    ASSERT_TRUE(reorder_projects({}, {b.id, c.id, b.id}));  // b ends at 2
    EXPECT_EQ(number("SELECT sort_order FROM projects WHERE name = 'b'"), 2);
    ASSERT_TRUE(reorder_projects({}, {}));
}

TEST_F(Crud, AFailingTrayAfterACommitIsLoggedNotReturned) {
    vo::test::LogCapture log(home_.root() / "logs");
    int calls = 0;
    // Stands for a tray that fails each time, and counts its calls to show that every command
    // reached it.
    TrayRebuild failing = [&]() -> std::expected<void, AppError> {
        ++calls;
        return std::unexpected(AppError(ErrorCode::InternalError, "Tray lock: poisoned"));
    };
    // An error here would make the caller retry and store the project twice.
    auto created = create_project(failing, named("A"));
    ASSERT_TRUE(created) << created.error().message;
    db::UpdateProjectRequest touch;
    touch.id = created->id;
    EXPECT_TRUE(update_project(failing, touch));
    EXPECT_TRUE(reorder_projects(failing, {created->id}));
    EXPECT_TRUE(delete_project(failing, client_, created->id));
    // One call each from create, update, reorder and delete, none of them retried.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(log.messages(kCrudTarget, "Tray rebuild").size(), 4u);
    // The deletion holds although the hook failed after it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

// Adds projects that already have a server copy, and a look at an account's tombstones. A
// tombstone keeps the id of a server copy whose deletion failed, so that it can be tried again
// after the local row is gone.
class Delete : public ProjectsFixture {
protected:
    // A pushed project of `owner` (NULL when none) linked to server copy `remote`.
    std::string pushed(std::string_view remote, std::optional<std::string_view> owner, bool on_server = true) {
        auto p = create_project({}, named("P")).value();
        // Creation leaves remote_id empty, so the link and the owner are written by SQL. This also
        // replaces the owner that creation gives when someone is signed in. The values go between
        // plain quotes and must not contain one.
        exec("UPDATE projects SET remote_id = '" + std::string(remote) + "', user_id = " +
             (owner ? "'" + std::string(*owner) + "'" : std::string("NULL")) + " WHERE id = '" + p.id + "'");
        // When on_server is false the row still points at a copy, but the service does not have it
        // and answers 404.
        if (on_server) server_.add({{"id", remote}, {"name", "P"}});
        return p.id;
    }
    std::vector<std::string> tombstones(std::string_view account) {
        auto c = conn();
        return db::project_tombstones::db_list_project_tombstones(c, account).value();
    }
};

TEST_F(Delete, NeverPushedOrUnknownTouchesNoService) {
    auto p = create_project({}, named("Local")).value();
    int rebuilt = 0;
    TrayRebuild count = [&]() -> std::expected<void, AppError> {
        ++rebuilt;
        return {};
    };
    EXPECT_TRUE(delete_project(count, client_, p.id));
    // Deleting an id that has no row succeeds and still rebuilds the tray, which makes the count
    // below 2.
    EXPECT_TRUE(delete_project(count, client_, "no-such-id"));
    EXPECT_EQ(rebuilt, 2);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Delete, TheProjectsClaudeMarketplaceGoesWithIt) {
    auto p = create_project({}, named("My Shot")).value();
    // The directory is named by a prefix and the project's name in lower case with a dash for the
    // space, so My Shot ends in my-shot.
    const auto root = home_.vostrelle() / "claude-projects" / "vostrelle-personal-my-shot";
    home_.write(".vostrelle/claude-projects/vostrelle-personal-my-shot/.claude-plugin/marketplace.json", "{}");
    // Registers the marketplace first, so that the deletion has an entry to take out as well as a
    // directory.
    ASSERT_TRUE(claude_plugins::register_with_claude("vostrelle-personal-my-shot", root));
    ASSERT_TRUE(delete_project({}, client_, p.id));
    EXPECT_FALSE(std::filesystem::exists(root));
    // The file itself stays, as an empty object once its one entry is gone.
    EXPECT_EQ(vo::test::read_file(home_.home() / ".claude/plugins/known_marketplaces.json"), "{}");
}

TEST_F(Delete, ServerCopyGoesAndAGoneCopyCountsAsDone) {
    sign_in();
    // Left unencoded, the slash would split the path and the question mark would start a query, so
    // this id shows whether the path is built correctly.
    const auto id = pushed("srv/1?x", "u1");
    ASSERT_TRUE(delete_project({}, client_, id));
    // The id is one encoded path segment.
    EXPECT_EQ(fake_.requests("DELETE", "/v1/user/projects/{}").at(0).path, "/v1/user/projects/srv%2F1%3Fx");
    EXPECT_EQ(server_.deleted(), (std::vector<std::string>{"srv/1?x"}));

    const auto gone = pushed("srv-gone", "u1", false);
    ASSERT_TRUE(delete_project({}, client_, gone));  // answered 404
    // The second request was really sent, so success came from accepting the 404 and not from
    // skipping the service.
    EXPECT_EQ(fake_.requests("DELETE", "/v1/user/projects/{}").size(), 2u);
    EXPECT_TRUE(tombstones("u1").empty());
}

TEST_F(Delete, AFailingServerLeavesATombstoneForTheOwner) {
    vo::test::LogCapture log(home_.root() / "logs");
    sign_in("u1");
    // The row belongs to u7 while u1 is signed in, which shows whose account the tombstone is
    // filed under.
    const auto id = pushed("srv-9", "u7");
    server_.set_delete_status(503);
    // The command succeeds in spite of the 503: the local row goes now and the server copy is left
    // to the tombstone.
    ASSERT_TRUE(delete_project({}, client_, id));
    EXPECT_EQ(tombstones("u7"), (std::vector<std::string>{"srv-9"}));
    EXPECT_EQ(log.messages(kCrudTarget, "queued for retry").size(), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Delete, AnOwnerlessRowUsesTheSignedInUserOrNoTombstone) {
    server_.set_delete_status(500);
    sign_in("u1");
    // The project is created while u1 is signed in, but pushed sets its owner to NULL, so the
    // tombstone has to take its account from the sign-in.
    ASSERT_TRUE(delete_project({}, client_, pushed("srv-a", std::nullopt)));
    EXPECT_EQ(tombstones("u1"), (std::vector<std::string>{"srv-a"}));

    // From here neither the row nor a sign-in names an account.
    std::filesystem::remove(home_.vostrelle() / "credentials.json");
    vo::test::LogCapture log(home_.root() / "logs");
    const auto id = pushed("srv-b", std::nullopt);
    ASSERT_TRUE(delete_project({}, client_, id));
    EXPECT_EQ(log.messages(kCrudTarget, "has no owner").size(), 1u);
    // Tombstones are rows of the meta table. This counts them for all accounts: the one is srv-a
    // from above, so srv-b left none.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta WHERE key LIKE 'deleted_remote_project:%'"), 1);
}

}  // namespace
}  // namespace vo::commands::projects
