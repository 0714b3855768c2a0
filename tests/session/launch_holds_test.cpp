#include "session/launch_holds.hpp"
#include "foundation/process/child_process.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vo::session {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::session::launch_holds";

// A process that runs until the test ends it, standing in for a launched Houdini.
foundation::process::Child sleeper() {
    foundation::process::Command cmd;
    cmd.program = std::string(VO_TOOLS_DIR) + "/fake_houdini";
    cmd.args = {"sleep"};
    cmd.out = foundation::process::Stdio::null();
    auto child = foundation::process::spawn(cmd);
    EXPECT_TRUE(child);
    return std::move(*child);
}

std::uint32_t pid_of(const foundation::process::Child& child) { return static_cast<std::uint32_t>(child.pid()); }

void end(foundation::process::Child& child) {
    (void)child.kill(SIGKILL);
    (void)child.wait();
}

std::vector<std::string> session_ids(const std::vector<LaunchHold>& holds) {
    std::vector<std::string> out;
    for (const auto& h : holds) out.push_back(h.session_id);
    return out;
}

class LaunchHoldsFile : public ::testing::Test {
protected:
    fs::path file() const { return home_.vostrelle() / "launch-holds.json"; }

    LaunchHold hold_of(const std::string& session, const foundation::process::Child& child,
                       std::vector<std::string> paths = {"/store/tool@1.0"}) {
        auto key = process_key(pid_of(child));
        EXPECT_TRUE(key);
        return LaunchHold{session, key.value_or(ProcessKey{}), std::move(paths)};
    }

    test::TempHome home_;
    test::LogCapture log_{home_.root() / "logs"};
};

// The record outlives the application: a fresh start reads it back and it
// holds while that very process runs, then the start-up drops it.
TEST_F(LaunchHoldsFile, ARecordHoldsWhileItsProcessRunsAcrossARestart) {
    auto houdini = sleeper();
    auto other = sleeper();
    {
        auto holds = LaunchHolds::beside_sessions();
        holds->record(hold_of("s-1", houdini, {"/store/tool@1.0", "/store/tool@1.0/python"}));
        holds->record(hold_of("s-2", other));
        EXPECT_EQ(session_ids(holds->live()), (std::vector<std::string>{"s-1", "s-2"}));
        holds->release("s-2");
        EXPECT_EQ(session_ids(holds->live()), std::vector<std::string>{"s-1"});
    }
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    LaunchHolds restarted(file());
    restarted.drop_ended();
    const auto live = restarted.live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0], hold_of("s-1", houdini, {"/store/tool@1.0", "/store/tool@1.0/python"}));

    end(houdini);
    EXPECT_TRUE(restarted.live().empty());
    restarted.drop_ended();
    EXPECT_EQ(nlohmann::json::parse(test::read_file(file())), nlohmann::json::array());
    end(other);
}

TEST_F(LaunchHoldsFile, OnlyTheVeryProcessOfARecordCounts) {
    auto houdini = sleeper();
    const auto key = *process_key(pid_of(houdini));
    auto ended = sleeper();
    const auto ended_key = *process_key(pid_of(ended));
    end(ended);
    struct Case {
        std::string what;
        ProcessKey key;
        bool runs;
    };
    const Case cases[] = {
        {"the process itself", key, true},
        {"its pid, started at another time", ProcessKey{key.pid, key.start_ticks + 1, key.boot_id}, false},
        {"its pid and start, in another boot", ProcessKey{key.pid, key.start_ticks, key.boot_id + "x"}, false},
        {"a process that ended", ended_key, false},
        {"pid 0", ProcessKey{0, 0, key.boot_id}, false},
    };
    auto doc = nlohmann::json::array();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(still_runs(c.key), c.runs);
        doc.push_back({{"sessionId", c.what},
                       {"pid", c.key.pid},
                       {"startTicks", c.key.start_ticks},
                       {"bootId", c.key.boot_id},
                       {"paths", {"/store/tool@1.0"}}});
    }
    test::write_file(file(), doc.dump());
    LaunchHolds holds(file());
    EXPECT_EQ(session_ids(holds.live()), std::vector<std::string>{"the process itself"});
    holds.drop_ended();
    EXPECT_EQ(nlohmann::json::parse(test::read_file(file())).size(), 1u);
    end(houdini);
}

// A file that does not parse is replaced by the next record; one that cannot
// be read is never written over, and its records count once it reads.
TEST_F(LaunchHoldsFile, AFileThatDoesNotReadOrParseLosesNoLiveRecord) {
    auto houdini = sleeper();
    auto earlier = sleeper();

    test::write_file(file(), "not json");
    {
        LaunchHolds holds(file());
        EXPECT_TRUE(holds.live().empty());
        EXPECT_EQ(log_.messages(kTarget, "is corrupt").size(), 1u);
        holds.record(hold_of("s-1", houdini));
    }
    EXPECT_EQ(session_ids(LaunchHolds(file()).live()), std::vector<std::string>{"s-1"});

    // A bad entry is skipped; the others still hold.
    auto doc = nlohmann::json::parse(test::read_file(file()));
    doc.push_back({{"sessionId", "s-bad"}, {"pid", -1}, {"startTicks", 1}, {"paths", nlohmann::json::array()}});
    doc.push_back("junk");
    test::write_file(file(), doc.dump());
    EXPECT_EQ(session_ids(LaunchHolds(file()).live()), std::vector<std::string>{"s-1"});
    EXPECT_EQ(log_.messages(kTarget, "skipped 2 unreadable record(s)").size(), 1u);

    // Unreadable (a folder in its place): what this run records lives in memory.
    const auto saved = test::read_file(file());
    fs::remove(file());
    fs::create_directories(file());
    LaunchHolds holds(file());
    EXPECT_TRUE(holds.live().empty());
    holds.record(hold_of("s-2", earlier));
    EXPECT_EQ(session_ids(holds.live()), std::vector<std::string>{"s-2"});
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(log_.messages(kTarget, "launch-holds.json failed: Is a directory").empty());
    // Readable again: its records join this run's, and the next write keeps both.
    fs::remove(file());
    test::write_file(file(), saved);
    EXPECT_EQ(session_ids(holds.live()), (std::vector<std::string>{"s-2", "s-1"}));
    holds.drop_ended();
    holds.release("none");
    holds.record(hold_of("s-3", earlier));
    EXPECT_EQ(session_ids(LaunchHolds(file()).live()), (std::vector<std::string>{"s-2", "s-1", "s-3"}));

    end(houdini);
    end(earlier);
}

TEST(LaunchHoldsPending, ALaunchUnderWayHoldsItsFoldersUntilItsTokenGoes) {
    LaunchHolds holds(std::nullopt);
    const auto dirs = [&] {
        std::vector<std::string> out;
        for (const auto& launch : holds.launching())
            for (const auto& dir : launch.package_dirs) out.push_back(launch.project_id + ":" + dir.string());
        return out;
    };
    LaunchHolds::Pending none;
    {
        auto first = holds.hold_while_launching("p-1", {"/projects/p-1/.quarn/packages"});
        auto second = holds.hold_while_launching("p-2", {"/projects/p-2/.quarn/packages"});
        EXPECT_EQ(dirs(),
                  (std::vector<std::string>{"p-1:/projects/p-1/.quarn/packages", "p-2:/projects/p-2/.quarn/packages"}));
        LaunchHolds::Pending moved = std::move(first);
        EXPECT_EQ(dirs().size(), 2u);
        none = std::move(second);
        EXPECT_EQ(dirs().size(), 2u);
        moved = LaunchHolds::Pending{};
        EXPECT_EQ(dirs(), std::vector<std::string>{"p-2:/projects/p-2/.quarn/packages"});
    }
    EXPECT_EQ(dirs().size(), 1u);
    none = {};
    EXPECT_TRUE(dirs().empty());
}

}  // namespace
}  // namespace vo::session
