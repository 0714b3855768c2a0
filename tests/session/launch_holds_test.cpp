#include "session/launch_holds.hpp"
#include "foundation/process/child_process.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/run_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ranges>
#include <thread>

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
        bool held;  // not known to have ended
    };
    const Case cases[] = {
        {"the process itself", key, true},
        {"its pid, started at another time", ProcessKey{key.pid, key.start_ticks + 1, key.boot_id}, false},
        {"its pid and start, in another boot", ProcessKey{key.pid, key.start_ticks, key.boot_id + "x"}, false},
        {"its pid and start, in a boot not known", ProcessKey{key.pid, key.start_ticks, ""}, true},
        {"a process that ended", ended_key, false},
        {"pid 0", ProcessKey{0, 0, key.boot_id}, false},
    };
    auto doc = nlohmann::json::array();
    std::vector<std::string> held;
    for (const auto& c : cases) {
        if (c.held) held.push_back(c.what);
        doc.push_back({{"sessionId", c.what},
                       {"pid", c.key.pid},
                       {"startTicks", c.key.start_ticks},
                       {"bootId", c.key.boot_id},
                       {"paths", {"/store/tool@1.0"}}});
    }
    test::write_file(file(), doc.dump());
    LaunchHolds holds(file());
    EXPECT_EQ(session_ids(holds.live()), held);
    holds.drop_ended();
    EXPECT_EQ(nlohmann::json::parse(test::read_file(file())).size(), held.size());
    end(houdini);
}

// The application exits while one of its Houdinis ends: that Houdini's wait
// thread releases its record after the exit handlers ran. The record of the
// Houdini that runs on stays in the file, and the log still knows the home.
TEST_F(LaunchHoldsFile, AHoudiniEndingAsTheApplicationExitsLeavesTheOthersHeld) {
    auto houdini = sleeper();
    const auto ran = test::run_capture(
        {std::string(VO_TOOLS_DIR) + "/holds_at_exit", file().string(), std::to_string(pid_of(houdini))});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    const auto doc = nlohmann::json::parse(test::read_file(file()));
    ASSERT_EQ(doc.size(), 1u) << doc;
    EXPECT_EQ(doc[0]["sessionId"], "running");
    EXPECT_EQ(session_ids(LaunchHolds(file()).live()), std::vector<std::string>{"running"});
    EXPECT_NE(ran.err.find("at exit: <HOME>/marker"), std::string::npos) << ran.err;
    end(houdini);
}

// Takes every descriptor the process may still open, for as long as it lives.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit low = before_;
        low.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    }
    ~NoDescriptorLeft() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before_);
    }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit before_{};
    std::vector<int> taken_;
};

// With no descriptor left neither the file nor a process's entry in /proc
// reads: nothing is written over and no record is dropped, since no process
// is known to have ended. Once they read, the file's records join this run's.
TEST_F(LaunchHoldsFile, WhatCannotBeReadForNowLosesNoRecord) {
    auto houdini = sleeper();
    auto earlier = sleeper();
    LaunchHolds(file()).record(hold_of("s-1", houdini));
    // A bad entry is skipped, and of two records of one id the first counts.
    auto doc = nlohmann::json::parse(test::read_file(file()));
    doc.push_back({{"sessionId", "s-bad"}, {"pid", -1}, {"startTicks", 1}, {"paths", nlohmann::json::array()}});
    doc.push_back("junk");
    doc.push_back(doc[0]);
    doc.back()["paths"] = {"/store/a-second-record-of-s-1"};
    test::write_file(file(), doc.dump());
    const auto read = LaunchHolds(file()).live();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], hold_of("s-1", houdini));
    EXPECT_EQ(log_.messages(kTarget, "skipped 2 unreadable record(s)").size(), 1u);

    const auto saved = test::read_file(file());
    LaunchHolds holds(file());
    const auto made = hold_of("s-2", earlier);
    std::vector<LaunchHold> held;
    {
        const NoDescriptorLeft none;
        holds.record(made);
        holds.drop_ended();
        holds.release("none");
        held = holds.live();
    }
    EXPECT_EQ(session_ids(held), std::vector<std::string>{"s-2"});
    EXPECT_FALSE(log_.messages(kTarget, "launch-holds.json failed: Too many open files").empty());
    EXPECT_EQ(test::read_file(file()), saved);
    // Readable again: its records join this run's, and the next write keeps both.
    EXPECT_EQ(session_ids(holds.live()), (std::vector<std::string>{"s-2", "s-1"}));
    holds.record(hold_of("s-3", earlier));
    EXPECT_EQ(session_ids(LaunchHolds(file()).live()), (std::vector<std::string>{"s-2", "s-1", "s-3"}));

    end(houdini);
    end(earlier);
}

// Whatever is at the file's name and is no record file of ours is set aside
// under another name at once (no open or read waits on it) and a new file is
// written: what this run records still holds after the next start.
TEST_F(LaunchHoldsFile, WhatIsNoRecordFileIsSetAsideAndANewFileKeepsThisRunsHolds) {
    auto houdini = sleeper();
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string reason;
        fs::file_type aside_type;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "a FIFO", fs::file_type::fifo},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, "a symbolic link",
         fs::file_type::symlink},
        {"a folder", [&] { fs::create_directories(file() / "inside"); }, "a folder", fs::file_type::directory},
        {"a file over the bound",
         [&] {
             test::write_file(file(), "[");
             fs::resize_file(file(), LaunchHolds::kMaxFileBytes + 1);
         },
         "larger than 16777216 bytes", fs::file_type::regular},
        {"not JSON", [&] { test::write_file(file(), "not json"); }, "not a record file: [json.exception.parse_error",
         fs::file_type::regular},
        {"nested deep", [&] { test::write_file(file(), std::string(100'000, '[') + std::string(100'000, ']')); },
         "not a record file: nesting is deeper than 16 levels", fs::file_type::regular},
        {"an object", [&] { test::write_file(file(), R"({"sessionId": "s-0"})"); }, "not a list of records",
         fs::file_type::regular},
    };
    const auto aside = [&] {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(file().parent_path()))
            if (entry.path().filename().string().starts_with("launch-holds.json.bad-")) out.push_back(entry.path());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(file().parent_path());
        c.make();
        {
            LaunchHolds holds(file());
            EXPECT_TRUE(holds.live().empty());
            const auto said = log_.messages(kTarget, "launch-holds.json is " + c.reason);
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].find("; set aside as"), std::string::npos) << said[0];
            holds.record(hold_of("s-1", houdini));
        }
        const auto set_aside = aside();
        ASSERT_EQ(set_aside.size(), 1u);
        EXPECT_EQ(fs::symlink_status(set_aside[0]).type(), c.aside_type);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_EQ(session_ids(LaunchHolds(file()).live()), std::vector<std::string>{"s-1"});
        fs::remove_all(set_aside[0]);
        fs::remove(file());
    }
    end(houdini);
}

// Something put back at the name at every start is set aside each time, yet
// only the newest few set-aside files stay. Only regular files of exactly the
// names the setting aside makes are removed (those set aside last kept); a
// name that merely starts alike, a folder and a link are the user's, whatever
// they are called, and stay as they are.
TEST_F(LaunchHoldsFile, OnlyTheNewestFewSetAsideFilesAreKeptAndNothingElse) {
    const auto dir = file().parent_path();
    const fs::path outside = home_.root() / "outside.txt";
    test::write_file(outside, "outside");
    enum class Kind { File, Folder, Link };
    struct Row {
        std::string suffix;  // after "launch-holds.json.bad-"
        Kind kind;
        bool kept;
    };
    const Row rows[] = {
        // Made names: the three set aside last stay.
        {"20200103T000000Z", Kind::File, true},
        {"20200102T000000Z-10", Kind::File, true},
        {"20200102T000000Z-2", Kind::File, true},
        {"20200102T000000Z", Kind::File, false},
        {"20200101T000000Z-99", Kind::File, false},
        {"20200101T000000Z", Kind::File, false},
        // Made names that are not regular files.
        {"20190101T000000Z", Kind::Folder, true},
        {"20190101T000000Z-2", Kind::Link, true},
        // Names that start alike.
        {"0notes", Kind::Folder, true},
        {"0notes.txt", Kind::File, true},
        {"", Kind::File, true},
        {"20190101T000000Z-0", Kind::File, true},
        {"20190101T000000Z-1", Kind::File, true},
        {"20190101T000000Z-02", Kind::File, true},
        {"20190101T000000Z-100", Kind::File, true},
        {"20190101T000000Z-2-2", Kind::File, true},
        {"20190101T000000Z-", Kind::File, true},
        {"20190101T000000Z.txt", Kind::File, true},
        {"20190101T000000", Kind::File, true},
        {"20190101t000000z", Kind::File, true},
        {"2019010AT000000Z", Kind::File, true},
        {"020190101T000000Z", Kind::File, true},
    };
    const auto path_of = [&](const Row& row) { return dir / ("launch-holds.json.bad-" + row.suffix); };
    // Oldest first, as they would have been set aside, each apart on the
    // file system's clock: that order, not the stamps, decides what stays.
    for (const auto& row : rows | std::views::reverse) {
        switch (row.kind) {
            case Kind::File:
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                test::write_file(path_of(row), "set aside");
                break;
            case Kind::Folder: test::write_file(path_of(row) / "notes.txt", "notes"); break;
            case Kind::Link: fs::create_symlink(outside, path_of(row)); break;
        }
    }
    test::write_file(dir / "launch-holds.json.other", "not set aside");
    test::place_unreadable(file(), test::Unreadable::Fifo);

    EXPECT_TRUE(LaunchHolds(file()).live().empty());
    for (const auto& row : rows) {
        SCOPED_TRACE("launch-holds.json.bad-" + row.suffix);
        EXPECT_EQ(fs::exists(fs::symlink_status(path_of(row))), row.kept);
        if (!row.kept) continue;
        switch (row.kind) {
            case Kind::File: EXPECT_EQ(test::read_file(path_of(row)), "set aside"); break;
            case Kind::Folder: EXPECT_EQ(test::read_file(path_of(row) / "notes.txt"), "notes"); break;
            case Kind::Link: {
                std::error_code ec;
                EXPECT_EQ(fs::read_symlink(path_of(row), ec), outside);
                break;
            }
        }
    }
    EXPECT_EQ(test::read_file(outside), "outside");
    EXPECT_EQ(test::read_file(dir / "launch-holds.json.other"), "not set aside");
    // The FIFO set aside now: of a made name, yet no regular file, so it stays too.
    std::size_t fifos = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("launch-holds.json.bad-") &&
            fs::is_fifo(entry.symlink_status()))
            ++fifos;
    EXPECT_EQ(fifos, 1u);
}

// A damaged record is set aside when a run reads it, which can be long after
// it was written: one restored from a backup, with the backup's old times, and
// set aside third is still the third set aside. The files set aside first go
// first.
TEST_F(LaunchHoldsFile, SetAsideFilesGoInTheOrderTheyWereSetAside) {
    const auto dir = file().parent_path();
    fs::create_directories(dir);
    const auto set_aside = [&] {
        std::vector<std::string> texts;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("launch-holds.json.bad-"))
                texts.push_back(test::read_file(entry.path()));
        std::ranges::sort(texts);
        return texts;
    };
    for (const std::string text : {"damaged 1", "damaged 2", "damaged 3, restored", "damaged 4"}) {
        test::write_file(file(), text);
        if (text.ends_with("restored")) {
            // As a backup tool puts it back: with the times it had a year ago.
            const auto year_ago = std::chrono::file_clock::now() - std::chrono::hours(24 * 365);
            fs::last_write_time(file(), year_ago);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(LaunchHolds(file()).live().empty());
    }
    EXPECT_EQ(set_aside(), (std::vector<std::string>{"damaged 2", "damaged 3, restored", "damaged 4"}));
}

// A big file of distinct records reads whole, each record once.
TEST_F(LaunchHoldsFile, ABigFileOfDistinctRecordsReadsWhole) {
    auto houdini = sleeper();
    const auto key = *process_key(pid_of(houdini));
    constexpr int kRecords = 25'000;  // about 4 MB
    std::string text = "[";
    for (int i = 0; i < kRecords; ++i) {
        if (i > 0) text += ",";
        text += nlohmann::json{{"sessionId", "s-" + std::to_string(i)},
                               {"pid", key.pid},
                               {"startTicks", key.start_ticks},
                               {"bootId", key.boot_id},
                               {"paths", {"/store/tool@1.0"}}}
                    .dump();
    }
    text += "]";
    test::write_file(file(), text);
    LaunchHolds holds(file());
    EXPECT_EQ(holds.live().size(), static_cast<std::size_t>(kRecords));
    end(houdini);
    holds.drop_ended();
    EXPECT_EQ(nlohmann::json::parse(test::read_file(file())), nlohmann::json::array());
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
