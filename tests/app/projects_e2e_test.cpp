// Personal projects through the running application: the remote control API
// for its project rows, IPC for reordering, the push and the pull, against
// the loopback web service; the replies, and the listing after each kind of
// write, are checked byte for byte against the rows of projects.db.

#include "commands/projects/records.hpp"
#include "db/db.hpp"
#include "db/projects.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_projects.hpp"
#include "support/fake_web_service.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class ProjectsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.add_session("a0", "r0");
        home_.write(".vostrelle/credentials.json",
                    R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
                    R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
        driver_.emplace(VO_APP_EXE, std::vector<std::string>{"--automation"}, vo::test::app_env(home_, x_));
        ASSERT_TRUE(vo::test::page_rendered(*driver_));
        // The page pushes changed rows by itself (after its start-up pull, or a debounced
        // push); this test counts the service's push requests, so the page's own pushes are
        // held for good and only the test's calls reach the application.
        ASSERT_EQ(driver_->execute("const h = window.webkit.messageHandlers.vo_ipc;"
                                   "const post = h.postMessage.bind(h);"
                                   "window.__voTestPost = post;"
                                   "h.postMessage = (m) => m && m.cmd === 'sync_push_projects'"
                                   "  ? new Promise(() => {}) : post(m);"
                                   "return h.postMessage !== post;"),
                  true);
        // The page's own start-up pull comes first: the rows this test writes are its own
        // until it syncs them.
        ASSERT_TRUE(vo::test::poll_until([&] { return !fake_.requests("GET", "/v1/user/projects").empty(); }, 20s));
        std::this_thread::sleep_for(500ms);
        auto config = json::parse(ipc_text("get_remote_api_config", json::object())).at("ok");
        port_ = config.at("port").get<int>();
        token_ = config.at("token").get<std::string>();
    }

    // The IPC reply exactly as the page receives it.
    std::string ipc_text(const std::string& cmd, const json& args) {
        return driver_
            ->execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.__voTestPost({kind: 'invoke', cmd: arguments[0], "
                "args: arguments[1]}).then(done, e => done(JSON.stringify({bridgeError: String(e)})));",
                json::array({cmd, args}))
            .get<std::string>();
    }
    // The remote API's status and body text.
    std::pair<int, std::string> remote(const std::string& command, const json& args = nullptr) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60, 0);
        json request{{"command", command}};
        if (!args.is_null()) request["args"] = args;
        auto res = c.Post("/v1/invoke", {{"Authorization", "Bearer " + token_}}, request.dump(), "application/json");
        if (!res) return {0, httplib::to_string(res.error())};
        return {res->status, res->body};
    }
    std::vector<vo::db::Project> rows() {
        auto conn = vo::db::open_connection();
        return vo::db::projects::db_get_projects(*conn, "u1").value();
    }
    // The program's listing on both surfaces, after the writes it made itself
    // and read back row by row, is the file's, byte for byte.
    void expect_listings_are_the_files() {
        const auto [status, sorted] = remote("get_projects");
        const std::string ui = ipc_text("get_projects", json::object());
        std::string want_sorted = "[";
        std::string want_ui = "{\"ok\":[";
        const auto stored = rows();
        for (std::size_t i = 0; i < stored.size(); ++i) {
            want_sorted += (i ? "," : "") + vo::db::to_sorted_json(stored[i]).dump();
            want_ui += (i ? "," : "") + vo::db::to_json(stored[i]).dump();
        }
        EXPECT_EQ(status, 200);
        EXPECT_EQ(sorted, want_sorted + "]");
        EXPECT_EQ(ui, want_ui + "]}");
    }
    std::int64_t count(std::string_view sql) {
        auto conn = vo::db::open_connection();
        return conn->query_row(sql, [](const vo::db::Statement& r) { return r.int64(0); }).value_or(-1);
    }

    vo::test::TempHome home_;
    vo::test::FakeWebService fake_;
    vo::test::FakeProjects server_{fake_};
    vo::test::Xvfb x_;
    std::optional<vo::test::WebDriver> driver_;
    int port_ = 0;
    std::string token_;
};

TEST_F(ProjectsE2E, CreateListUpdateReorderPushPullAndDelete) {
    // Create through the remote API: the reply is the stored row, keys sorted.
    auto [status, created] = remote("create_project", {{"request",
                                                        {{"name", "Alpha"},
                                                         {"houdiniVersion", "20.5.410"},
                                                         {"description", "d"},
                                                         {"hipPath", "/a.hip"},
                                                         {"envVars", {{"B", "2"}, {"A", "1"}}}}}});
    ASSERT_EQ(status, 200) << created;
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    const auto alpha = stored[0];
    EXPECT_EQ(created, vo::db::to_sorted_json(alpha).dump());
    EXPECT_TRUE(std::regex_search(created, std::regex(R"("createdAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")")))
        << created;
    ASSERT_EQ(remote("create_project", {{"request", {{"name", "Beta"}, {"houdiniVersion", "21.0"}}}}).first, 200);

    // List over IPC: the record's own key order, byte for byte.
    stored = rows();
    std::string want = "{\"ok\":[";
    for (std::size_t i = 0; i < stored.size(); ++i) want += (i ? "," : "") + vo::db::to_json(stored[i]).dump();
    EXPECT_EQ(ipc_text("get_projects", json::object()), want + "]}");
    EXPECT_EQ(stored[0].name, "Beta");  // the newest comes first

    // A new project's last use is its creation, to the digit: the window reads that as never
    // launched here, since only a launch moves it.
    const auto listed = json::parse(ipc_text("get_projects", json::object()))["ok"];
    for (const auto& p : listed) EXPECT_EQ(p["lastUsed"], p["createdAt"]) << p;

    // Update, each three-way case: null clears, "" sets, absent keeps; a null name keeps.
    auto [updated_status, updated] = remote(
        "update_project",
        {{"request",
          {{"id", alpha.id}, {"name", nullptr}, {"description", nullptr}, {"hipPath", ""}, {"bannerUrl", "b.png"}}}});
    ASSERT_EQ(updated_status, 200) << updated;
    const auto after = json::parse(updated);
    EXPECT_EQ(after["name"], "Alpha");
    EXPECT_EQ(after["description"], nullptr);
    EXPECT_EQ(after["hipPath"], "");
    EXPECT_EQ(after["bannerUrl"], "b.png");
    EXPECT_EQ(after["envVars"], json({{"A", "1"}, {"B", "2"}}));
    expect_listings_are_the_files();
    EXPECT_EQ(remote("update_project", {{"request", {{"name", "x"}}}}).second,
              R"({"error":{"code":"validation_error","message":"invalid argument 'request': missing field `id`"}})");

    // Reorder is an IPC command only.
    EXPECT_EQ(remote("reorder_projects").first, 400);
    EXPECT_EQ(ipc_text("reorder_projects", {{"orderedIds", {alpha.id, stored[0].id}}}), R"({"ok":null})");
    EXPECT_EQ(rows()[0].id, alpha.id);
    expect_listings_are_the_files();

    // Push 250 rows: three requests of 100, 100 and 50.
    for (int i = 0; i < 248; ++i)
        ASSERT_EQ(
            remote("create_project", {{"request", {{"name", "P" + std::to_string(i)}, {"houdiniVersion", "20.5"}}}})
                .first,
            200);
    const auto pushed = json::parse(ipc_text("sync_push_projects", json::object()));
    ASSERT_TRUE(pushed.contains("ok")) << pushed;
    EXPECT_EQ(pushed["ok"].size(), 250u);
    EXPECT_EQ(server_.push_sizes(), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE sync_status = 'synced' AND remote_id IS NOT NULL"), 250);
    expect_listings_are_the_files();

    // Pull: the 250 server projects come back over three pages. The page has
    // already pulled once at start-up; only this pull's requests count.
    const auto earlier = fake_.requests("GET", "/v1/user/projects").size();
    const auto pulled = json::parse(ipc_text("sync_pull_projects", json::object()));
    ASSERT_TRUE(pulled.contains("ok")) << pulled;
    EXPECT_EQ(pulled["ok"].size(), 250u);
    const auto pages = fake_.requests("GET", "/v1/user/projects");
    ASSERT_EQ(pages.size() - earlier, 3u);
    EXPECT_EQ(pages.back().query, "page=3&limit=100");
    expect_listings_are_the_files();

    // Delete while the service answers 503: the row goes, a tombstone stays,
    // and the next push clears it.
    std::string remote_id;
    for (const auto& p : rows())
        if (p.id == alpha.id) remote_id = p.remote_id.value_or("");
    ASSERT_FALSE(remote_id.empty());
    server_.set_delete_status(503);
    EXPECT_EQ(remote("delete_project", {{"id", alpha.id}}), std::make_pair(200, std::string("null")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 249);
    expect_listings_are_the_files();
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM meta WHERE key = 'deleted_remote_project:" + remote_id + "' AND value = 'u1'"), 1);
    server_.set_delete_status(std::nullopt);
    ASSERT_TRUE(json::parse(ipc_text("sync_push_projects", json::object())).contains("ok"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'deleted_remote_project:%'"), 0);
    EXPECT_EQ(server_.deleted(), (std::vector<std::string>{remote_id}));
    EXPECT_EQ(server_.projects().size(), 249u);
}

}  // namespace
