/*
 * Pins down the JSON text that persist writes and reads for sessions, and the in-memory registry
 * that issues their ids and tokens. The file tests render, save or load records built by
 * full_record, and the registry tests create sessions, change them through mutate or mark_owned
 * and read them back with get. The token and the owned flag live in memory alone: rendering leaves
 * them out and reading ignores them. The two halves meet in restore, which takes records without a
 * token, as load returns them.
 */
#include "foundation/json/json_reader.hpp"
#include "foundation/text/time.hpp"
#include "session/persist.hpp"
#include "session/registry.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

namespace vo::session {
namespace {

// Sets nearly every field, so a round trip shows any that gets lost; hip_file and activity stay
// unset. The quote in project_id and the letters in custom_name test escaping, and the exit has a
// kind but no code. Token and owned are filled in so the tests can show that they are dropped.
Session full_record() {
    Session s;
    s.session_id = "s1";
    s.launch_nonce = "n1";
    s.pid = 42;
    s.exe_path = "/opt/hfs/bin/houdini";
    s.port = 5000;
    s.state = SessionState::Crashed;
    s.project_id = "p\"1";
    s.custom_name = "Ünï";
    s.last_heartbeat = "2024-05-01T10:00:00+00:00";
    s.source = SessionSource::Spawned;
    s.started_at = "2024-05-01T09:00:00.250+00:00";
    s.exit = ExitInfo{std::nullopt, "killed", "2024-05-01T11:00:00+00:00"};
    s.use_dev_overrides = true;
    s.token = "secret-token";
    s.owned = true;
    return s;
}

TEST(SessionFile, LayoutIsExactAndCarriesNoToken) {
    Session bare;
    bare.session_id = "s2";
    bare.launch_nonce = "n2";
    bare.started_at = "2024-05-01T09:00:00+00:00";
    bare.token = "t";
    EXPECT_EQ(persist::render({}), "[]");
    // An unset field is written in one of two ways, as the second record shows: exePath and
    // customName vanish, while pid, port, projectId, hipFile, activity, lastHeartbeat and exit
    // stay as null. Its state and source come from the defaults of Session. The quote is escaped,
    // but the non-ASCII name is written as it is.
    EXPECT_EQ(persist::render({full_record(), bare}),
              "[\n"
              "  {\n"
              "    \"sessionId\": \"s1\",\n"
              "    \"launchNonce\": \"n1\",\n"
              "    \"pid\": 42,\n"
              "    \"exePath\": \"/opt/hfs/bin/houdini\",\n"
              "    \"port\": 5000,\n"
              "    \"state\": \"crashed\",\n"
              "    \"projectId\": \"p\\\"1\",\n"
              "    \"hipFile\": null,\n"
              "    \"customName\": \"Ünï\",\n"
              "    \"activity\": null,\n"
              "    \"lastHeartbeat\": \"2024-05-01T10:00:00+00:00\",\n"
              "    \"source\": \"spawned\",\n"
              "    \"startedAt\": \"2024-05-01T09:00:00.250+00:00\",\n"
              "    \"exit\": {\n"
              "      \"code\": null,\n"
              "      \"kind\": \"killed\",\n"
              "      \"at\": \"2024-05-01T11:00:00+00:00\"\n"
              "    },\n"
              "    \"useDevOverrides\": true\n"
              "  },\n"
              "  {\n"
              "    \"sessionId\": \"s2\",\n"
              "    \"launchNonce\": \"n2\",\n"
              "    \"pid\": null,\n"
              "    \"port\": null,\n"
              "    \"state\": \"starting\",\n"
              "    \"projectId\": null,\n"
              "    \"hipFile\": null,\n"
              "    \"activity\": null,\n"
              "    \"lastHeartbeat\": null,\n"
              "    \"source\": \"spawned\",\n"
              "    \"startedAt\": \"2024-05-01T09:00:00+00:00\",\n"
              "    \"exit\": null,\n"
              "    \"useDevOverrides\": false\n"
              "  }\n"
              "]");
}

TEST(SessionFile, SaveIsMode0600AndLoadsBackWithoutSecrets) {
    test::TempHome home;
    const auto path = home.vostrelle() / "sessions.json";
    test::write_file(path, "old");
    // The file exists beforehand with wider permissions, so save has to end at 0600 even when it
    // replaces a file, not just when it creates one.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    persist::save({full_record()});
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(test::read_file(path).find("secret-token"), std::string::npos);

    auto back = persist::load();
    ASSERT_EQ(back.size(), 1u);
    Session want = full_record();
    // These two fields are the whole difference allowed between what was saved and what comes
    // back.
    want.token.clear();
    want.owned = false;
    EXPECT_EQ(back[0], want);
}

TEST(SessionFile, ReadingRules) {
    // Left open after a comma on purpose: each row that uses it adds its remaining fields and the
    // closing brace.
    const std::string head = R"({"sessionId":"a","launchNonce":"b","source":"adopted","startedAt":"x",)";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Unknown keys are skipped, but a repeated known key is an error, and variant names are
    // case-sensitive. The numbers sit just outside their ranges: 4294967296 is one more than 32
    // unsigned bits hold, 65536 one more than 16 bits hold. An exit may lack its code but not its
    // time, and after the array whitespace is accepted while other text is not.
    const Case cases[] = {
        {"[" + head + R"("state":"bridge_unavailable","token":"t","owned":true,"extra":[1]}])", ""},
        {"[" + head + R"("state":"Running"}])", "unknown variant `Running`"},
        {R"([{"sessionId":"a","launchNonce":"b","source":"adopted","state":"running"}])", "missing field `startedAt`"},
        {"[" + head + R"("state":"running","pid":4294967296}])", "invalid value"},
        {"[" + head + R"("state":"running","port":65536}])", "invalid value"},
        {"[" + head + R"("state":"running","pid":-1}])", "invalid value"},
        {"[" + head + R"("state":"running","state":"running"}])", "duplicate field `state`"},
        {"[" + head + R"("state":"running","exit":{"kind":"clean"}}])", "missing field `at`"},
        {"[" + head +
             R"("state":"running","exit":{"kind":"clean","at":"t"}}] )"
             "\n",
         ""},
        {"[" + head + R"("state":"running"}] x)", "trailing"},
        {R"({"a":1})", "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = foundation::json::read_text<std::vector<Session>>(c.text);
        if (c.error.empty()) {
            // A failed ASSERT returns from the whole test, so the rows after the first wrong one
            // are not tried.
            ASSERT_TRUE(r) << r.error().to_string();
            // The first row does contain a token and owned set to true, so these checks prove that
            // both are ignored on reading. A missing useDevOverrides reads as false.
            EXPECT_TRUE((*r)[0].token.empty());
            EXPECT_FALSE((*r)[0].owned);
            EXPECT_FALSE((*r)[0].use_dev_overrides);
        } else {
            ASSERT_FALSE(r);
            // Matches part of the message, so that wording around it, such as a position, can
            // differ.
            EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
        }
    }
}

TEST(SessionFile, CorruptOrMissingFileLoadsNothing) {
    test::TempHome home;
    test::LogCapture log(home.root() / "logs");
    // A missing file is the normal first start and must not log anything; the single line expected
    // further down relies on this.
    EXPECT_TRUE(persist::load().empty());
    EXPECT_TRUE(log.messages("vostrelle_desktop_lib::session::persist").empty());
    // Well-formed JSON of the wrong shape counts as corrupt too: the reader wants an array at the
    // top.
    const auto path = home.write(".vostrelle/sessions.json", "{}");
    EXPECT_TRUE(persist::load().empty());
    auto lines = log.messages("vostrelle_desktop_lib::session::persist");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN Session persist: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("sessions.json is corrupt (invalid type: map, expected a sequence at line 1 column 1); "
                            "starting with no sessions"),
              std::string::npos)
        << lines[0];
    // Loading leaves the rejected file untouched, so its contents can still be looked at.
    EXPECT_EQ(test::read_file(path), "{}");
}

TEST(SessionRegistry, CreateGetAndUnknownIds) {
    SessionRegistry reg;
    auto ids = reg.create_starting("proj", SessionSource::Spawned);
    // A set drops duplicates, so a size of 3 means that id, token and nonce all differ.
    EXPECT_EQ(std::set<std::string>({ids.session_id, ids.token, ids.launch_nonce}).size(), 3u);
    auto s = reg.get(ids.session_id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, SessionState::Starting);
    EXPECT_EQ(s->project_id, "proj");
    EXPECT_EQ(s->token, ids.token);
    EXPECT_FALSE(s->pid || s->port || s->exit || s->last_heartbeat || s->owned || s->use_dev_overrides);
    EXPECT_TRUE(foundation::time::parse_rfc3339(s->started_at));

    reg.mutate(ids.session_id, [](Session& x) { x.activity = "later"; });
    EXPECT_FALSE(s->activity);  // copies do not follow the registry

    EXPECT_FALSE(reg.get("nope"));
    EXPECT_FALSE(reg.remove("nope"));
    EXPECT_FALSE(reg.is_owned("nope"));
    reg.mark_owned("nope");
    // For an unknown id the callback must not run at all; ADD_FAILURE would fail the test if it
    // did. The size check after it shows that none of these calls added an entry.
    EXPECT_FALSE(reg.mutate("nope", [](Session&) { ADD_FAILURE(); }));
    EXPECT_EQ(reg.list().size(), 1u);
}

TEST(SessionRegistry, AuthorizeNeedsTheExactNonEmptyToken) {
    SessionRegistry reg;
    auto ids = reg.create_starting(std::nullopt, SessionSource::Spawned);
    std::string one_off = ids.token;
    // Changes the last character alone and keeps the length, so a comparison that stops early
    // would let it through. The choice between a and b makes sure the character really changes.
    one_off.back() = one_off.back() == 'a' ? 'b' : 'a';
    EXPECT_TRUE(reg.authorize(ids.session_id, ids.token));
    EXPECT_FALSE(reg.authorize(ids.session_id, one_off));
    EXPECT_FALSE(reg.authorize(ids.session_id, ids.token + "0"));
    EXPECT_FALSE(reg.authorize(ids.session_id, ""));
    // The token is a valid one, but it counts just for the session it was issued to.
    EXPECT_FALSE(reg.authorize("unknown", ids.token));

    Session restored = full_record();
    restored.token.clear();
    reg.restore({restored});
    EXPECT_FALSE(reg.authorize("s1", ""));  // a restored session has no token: nothing passes
}

TEST(SessionRegistry, SupersedeAndRestore) {
    SessionRegistry reg;
    auto a = reg.create_starting(std::nullopt, SessionSource::Adopted);
    auto b = reg.create_starting(std::nullopt, SessionSource::Adopted);
    auto c = reg.create_starting(std::nullopt, SessionSource::Adopted);
    auto owned = reg.create_starting(std::nullopt, SessionSource::Spawned);
    // All four sessions share one pid, so what decides who stays is the id to keep and the owned
    // mark.
    for (const auto* id : {&a.session_id, &b.session_id, &c.session_id, &owned.session_id})
        reg.mutate(*id, [](Session& s) { s.pid = 1234; });
    reg.mark_owned(owned.session_id);

    auto removed = reg.supersede_pid(1234, b.session_id);
    ASSERT_TRUE(removed);
    // Both a and c are removed but one is returned, and the test leaves open which.
    EXPECT_TRUE(removed->session_id == a.session_id || removed->session_id == c.session_id);
    EXPECT_FALSE(reg.get(a.session_id));
    EXPECT_FALSE(reg.get(c.session_id));
    EXPECT_TRUE(reg.get(b.session_id));
    EXPECT_TRUE(reg.get(owned.session_id));  // a launched Houdini's session is never taken over
    // With a and c gone, the sessions left on this pid are the one to keep and the owned one, so
    // there is nothing to return.
    EXPECT_FALSE(reg.supersede_pid(1234, b.session_id));

    // The incoming record reuses the id of a live session but carries nonce n1. The live record
    // must win, and restoring an empty list afterwards must not clear the registry.
    Session incoming = full_record();
    incoming.session_id = b.session_id;
    reg.restore({incoming});
    reg.restore({});
    EXPECT_EQ(reg.get(b.session_id)->launch_nonce, b.launch_nonce);
}

}  // namespace
}  // namespace vo::session
