// The session's file watchers on real folders: workspace edits reach the
// staged copy, asset sources are rebuilt with (a fake) hotl and reloaded
// through the fake Houdini's bridge, saved assets flow back once, and
// unregistering a session ends every thread.

#include "foundation/process/child_process.hpp"
#include "session/watcher/write_tracking.hpp"
#include "session/watcher_handles.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace vo::session::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks about every 50 ms until the limit, then once more, so a condition met during the last sleep
// still counts. The condition runs repeatedly and should be cheap and free of side effects.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        if (ok()) return true;
    return ok();
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Threads of this process whose (cut) name is one of the watchers'.
int watcher_threads() {
    int n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        const std::string name = test::read_file(t.path() / "comm");
        // Linux keeps 15 bytes of a thread name and these prefixes fill them exactly, so the count
        // cannot tell sessions apart. Matching the start also passes over the newline that ends
        // comm.
        if (name.starts_with("vo-watcher-fwd-") || name.starts_with("vo-watcher-rev-")) ++n;
    }
    return n;
}

// The times are passed in, so both sides of the 5 s window are tested without sleeping.
TEST(WriteTracking, SuppressesOnlyUnchangedRecentWrites) {
    test::TempHome home;
    const fs::path f = home.root() / "f.txt";
    test::write_file(f, "one");
    RecentWrites table;
    const auto t0 = Clock::now();
    record_write(table, f, t0);
    EXPECT_TRUE(was_just_written_by_us(table, f, t0 + 1s));
    EXPECT_TRUE(was_just_written_by_us(table, f, t0 + 5s));  // exactly 5 s still counts
    // The new text is as long as the old one, so comparing sizes alone would miss this change.
    test::write_file(f, "two");
    EXPECT_FALSE(was_just_written_by_us(table, f, t0 + 2s));  // changed since the write
    record_write(table, f, t0 + 3s);                          // the later record replaces the first
    // 7 s is past the window of the first record but 4 s after the second, so this holds only if
    // the second one counts. The next query, 5.001 s after it, falls just outside.
    EXPECT_TRUE(was_just_written_by_us(table, f, t0 + 7s));
    EXPECT_FALSE(was_just_written_by_us(table, f, t0 + 8s + 1ms));
    EXPECT_TRUE(table.records.empty()) << "the query drops what is out of the window";

    record_write(table, home.root(), t0);  // a folder is never recorded
    record_write(table, home.root() / "missing", t0);
    EXPECT_TRUE(table.records.empty());

    test::write_file(home.root() / "d" / "a" / "b.txt", "b");
    // The link points to an existing regular file, so being a link is what has to keep it out. The
    // folder "a" must leave no record either, hence the single entry expected below.
    fs::create_symlink(f, home.root() / "d" / "link");
    record_dir_writes(table, home.root() / "d");
    ASSERT_EQ(table.records.size(), 1u);
    EXPECT_EQ(table.records.begin()->first, home.root() / "d" / "a" / "b.txt");
}

// Runs real watcher threads between a workspace, ws_, and a staged copy, st_, with a script in
// place of hotl and a fake bridge process. Each test calls start() itself, so it can first arrange
// files the watchers should find in place.
class Watchers : public ::testing::Test {
protected:
    void SetUp() override {
        ws_ = home_.root() / "ws";
        st_ = home_.root() / "st";
        // Both trees begin alike, so a later difference comes from the test or the watchers. They
        // cover two forms of asset: wave exists as expanded sources without a packed file,
        // plain.hda as a packed file without sources.
        for (const auto& root : {ws_, st_}) {
            test::write_file(root / "python" / "tool.py", "v0");
            test::write_file(root / "otls-src" / "wave" / "contents.txt", "c0");
            test::write_file(root / "otls" / "plain.hda", "p0");
        }
        hotl_ = home_.root() / "bin" / "hotl";
        // Logs its arguments, then imitates both directions: -l joins the files of a folder into
        // one asset, -t writes an asset to contents.txt in a folder. With "c1" as the sole source
        // the asset is exactly "c1", which lets tests compare plain text.
        test::write_file(hotl_,
                         "#!/bin/sh\n"
                         "echo \"$1 $2 $3\" >> \"" +
                             (home_.root() / "hotl.log").string() +
                             "\"\n"
                             "case \"$1\" in\n"
                             "  -l) cat \"$2\"/* > \"$3\" ;;\n"
                             "  -t) mkdir -p \"$2\" && cat \"$3\" > \"$2/contents.txt\" ;;\n"
                             "esac\n");
        fs::permissions(hotl_, fs::perms::owner_all);
        start_bridge();
    }
    void TearDown() override {
        // Comes first, so that the watcher threads have ended before the bridge they call is
        // killed and before the fixture's members are destroyed.
        watcher_handles::unregister(ids_.session_id);
        // Empty when start_bridge gave up before the process was spawned; SetUp failing does not
        // keep TearDown from running.
        if (!bridge_) return;
        (void)bridge_->kill(SIGKILL);
        (void)bridge_->wait();
    }

    void start_bridge() {
        foundation::process::Command cmd;
        cmd.program = std::string(VO_TOOLS_DIR) + "/fake_houdini";
        cmd.args = {"bridge"};
        cmd.env = {{"VO_SESSION_TOKEN", "tok"},
                   {"FAKE_BRIDGE_LOG", (home_.root() / "rpc.jsonl").string()},
                   {"FAKE_BRIDGE_PORT_FILE", (home_.root() / "port").string()}};
        cmd.out = foundation::process::Stdio::null();
        auto child = foundation::process::spawn(cmd);
        ASSERT_TRUE(child);
        bridge_.emplace(std::move(*child));
        // The bridge's port is known once it appears in this file, and std::stoi below would throw
        // on empty text. A failed ASSERT leaves just this function, but it still marks the test as
        // failed.
        ASSERT_TRUE(eventually([&] { return !test::read_file(home_.root() / "port").empty(); }));
        ids_ = hub_.registry->create_starting("p", SessionSource::Spawned);
        hub_.registry->mutate(ids_.session_id, [&](Session& s) {
            s.port = static_cast<std::uint16_t>(std::stoi(test::read_file(home_.root() / "port")));
            // The same token the bridge process got in its environment; the reload test looks for
            // it in the logged call.
            s.token = "tok";
            s.state = SessionState::Running;
        });
    }

    void start(bool with_hotl = true) {
        std::optional<fs::path> hotl;
        if (with_hotl) hotl = hotl_;
        // Taking the smaller of the two counts means the number rises only after the forward and
        // the reverse loop have both logged.
        const auto started = [&] {
            return std::min(
                log_.messages("vostrelle_desktop_lib::session::watcher", "Watching").size(),
                log_.messages("vostrelle_desktop_lib::session::watcher::reverse", "Reverse-watching").size());
        };
        // Must be read before the watchers start. On a second start in the same test the earlier
        // messages are still in the log, so the wait is for a rise from 1 to 2, not for a first
        // message.
        const auto before = started();
        auto handle = start_for_session(hub_, {WatchPlan{ws_, st_, ids_.session_id, hotl}});
        ASSERT_TRUE(handle) << handle.error();
        watcher_handles::register_handle(ids_.session_id, std::move(*handle));
        // Both loops log once they watch.
        ASSERT_TRUE(eventually([&] { return started() > before; }));
    }

    std::vector<std::string> hotl_runs() const { return lines_of(home_.root() / "hotl.log"); }
    std::vector<nlohmann::json> rpc_calls() const {
        std::vector<nlohmann::json> out;
        for (const auto& l : lines_of(home_.root() / "rpc.jsonl")) out.push_back(nlohmann::json::parse(l));
        return out;
    }

    // Declaration order matters: log_ is built from a path inside home_, so home_ has to come
    // first, and it is then destroyed after log_.
    test::TempHome home_;
    test::LogCapture log_{home_.root() / "logs"};
    SessionHub hub_{std::make_shared<SessionRegistry>(), nullptr};
    SessionIds ids_;
    std::optional<foundation::process::Child> bridge_;
    fs::path ws_, st_, hotl_;
};

TEST_F(Watchers, WorkspaceEditsReachTheCopyOnceAndFilteredNamesNever) {
    start();
    for (int i = 1; i <= 10; ++i) test::write_file(ws_ / "python" / "tool.py", "v" + std::to_string(i));
    // The build folder is left out at the top level but carried over when nested, and the
    // upper-case ending shows that the filter on .so ignores case.
    test::write_file(ws_ / "build" / "out.txt", "top-level build");
    test::write_file(ws_ / "lib" / "native.SO", "binary");
    test::write_file(ws_ / "lib" / "build" / "kept.txt", "nested build");
    fs::remove(ws_ / "otls" / "plain.hda");
    EXPECT_TRUE(eventually([&] { return test::read_file(st_ / "python" / "tool.py") == "v10"; }, 2s));
    EXPECT_TRUE(eventually([&] { return test::read_file(st_ / "lib" / "build" / "kept.txt") == "nested build"; }));
    // Leaves time for a surplus second copy to show up in the log before the messages are counted.
    // It also gives the filtered files a fair chance to arrive wrongly before their absence is
    // checked.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(log_.messages("vostrelle_desktop_lib::session::watcher", "tool.py").size(), 1u)
        << "ten quick saves give one copy";
    EXPECT_FALSE(fs::exists(st_ / "build" / "out.txt"));
    EXPECT_FALSE(fs::exists(st_ / "lib" / "native.SO"));
    EXPECT_TRUE(fs::exists(st_ / "otls" / "plain.hda")) << "removals are not carried over";
    EXPECT_TRUE(hotl_runs().empty());
}

TEST_F(Watchers, AssetSourcesAreRebuiltOnceReloadedAndNotEchoedBack) {
    start();
    test::write_file(ws_ / "otls-src" / "wave" / "contents.txt", "c1");
    const std::string target = (st_ / "otls" / "wave.hda").string();
    ASSERT_TRUE(eventually([&] { return test::read_file(target) == "c1"; }));
    ASSERT_TRUE(eventually([&] { return rpc_calls().size() == 1; }));
    // The rebuilt asset lands in the folder the reverse loop watches. If it were taken for a save
    // by Houdini, a "-t" run would follow within this pause and break the exact comparison below.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(hotl_runs(), (std::vector<std::string>{"-l " + (ws_ / "otls-src" / "wave").string() + " " + target}));
    const auto calls = rpc_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], "exec.python");
    EXPECT_EQ(calls[0]["params"]["code"], "hou.hda.reloadFile(\"" + target + "\")");
    EXPECT_EQ(calls[0]["token"], "tok");
}

TEST_F(Watchers, AssetsSavedInTheCopyFlowBackOnceWithoutALoop) {
    start();
    // Three cases: wave has a source folder in the workspace and is expanded into it, upper-case
    // ending included; plain.hda has a packed counterpart and is copied; new.hda has neither and
    // stays where it is.
    test::write_file(st_ / "otls" / "wave.HDA", "saved by houdini");
    test::write_file(st_ / "otls" / "plain.hda", "p1");
    test::write_file(st_ / "otls" / "new.hda", "no workspace form");
    ASSERT_TRUE(
        eventually([&] { return test::read_file(ws_ / "otls-src" / "wave" / "contents.txt") == "saved by houdini"; }));
    ASSERT_TRUE(eventually([&] { return test::read_file(ws_ / "otls" / "plain.hda") == "p1"; }));
    // Both results were written into the workspace, where the forward loop sees them. The pause
    // gives a wrong echo time to appear as a "-l" run or a "Synced" message.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(hotl_runs(), (std::vector<std::string>{"-t " + (ws_ / "otls-src" / "wave").string() + " " +
                                                     (st_ / "otls" / "wave.HDA").string()}))
        << "the expanded sources hotl wrote are not rebuilt again";
    EXPECT_FALSE(fs::exists(ws_ / "otls" / "new.hda"));
    EXPECT_TRUE(log_.messages("vostrelle_desktop_lib::session::watcher", "Synced").empty())
        << "the workspace copy of plain.hda is not sent forward again";
}

TEST_F(Watchers, WithoutHotlPlainFilesStillSyncAndAssetsAreSkipped) {
    start(false);
    test::write_file(ws_ / "otls-src" / "wave" / "contents.txt", "c1");
    test::write_file(ws_ / "python" / "tool.py", "v1");
    EXPECT_TRUE(eventually([&] { return test::read_file(st_ / "python" / "tool.py") == "v1"; }));
    // The one expected message also shows that the loop has dealt with the asset, so the missing
    // wave.hda below is not just a matter of checking too early.
    EXPECT_TRUE(eventually([&] {
        return log_.messages("vostrelle_desktop_lib::session::watcher", "Skipping HDA collapse for wave").size() == 1;
    }));
    EXPECT_FALSE(fs::exists(st_ / "otls" / "wave.hda"));
}

TEST_F(Watchers, WritesThroughALinkInTheCopyAreRefused) {
    const fs::path outside = home_.root() / "outside";
    fs::create_directories(outside);
    // Inside the staged copy "escape" is a link to a folder beside it, while in the workspace it
    // becomes a real folder. Following the link would put the file at outside/x.txt.
    fs::create_symlink(outside, st_ / "escape");
    start();
    test::write_file(ws_ / "escape" / "x.txt", "x");
    EXPECT_TRUE(eventually([&] {
        return log_.messages("vostrelle_desktop_lib::session::watcher", "Plain-file sync of escape/x.txt failed")
                   .size() == 1;
    }));
    EXPECT_FALSE(fs::exists(outside / "x.txt"));
}

TEST_F(Watchers, UnregisterEndsEveryThreadAndReplacingStopsTheOldOnes) {
    start();
    EXPECT_EQ(watcher_threads(), 2);
    start();  // a second handle for the session replaces the first
    EXPECT_EQ(
        log_.messages("vostrelle_desktop_lib::session::watcher_handles", "Replaced existing watcher handle").size(),
        1u);
    // Polled, because the threads of the replaced handle may need a moment to end; until then the
    // count can be above 2.
    EXPECT_TRUE(eventually([&] { return watcher_threads() == 2; }));
    watcher_handles::unregister(ids_.session_id);
    // Checked at once, without polling: unregister must not return before both threads have ended.
    EXPECT_EQ(watcher_threads(), 0);
    EXPECT_FALSE(watcher_handles::has(ids_.session_id));
    // An unknown id must be accepted quietly; an exception here would fail the test.
    watcher_handles::unregister("never-registered");
}

}  // namespace
}  // namespace vo::session::watcher
