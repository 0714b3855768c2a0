// What a user or another program may leave under a package file's name (a
// FIFO nobody writes to, a link to /dev/zero, a sparse file of a terabyte),
// through the running application: at the name of the file a launch's sync
// writes, it is written over; in a folder the project's HOUDINI_PACKAGE_DIR
// names, it is skipped with a log line that says why; in the project's own
// packages folder, a developer launch leaves it out of its staged copy. Every
// launch starts and every removal check answers.

#include "support/app_calls.hpp"
#include "support/files.hpp"
#include "support/package_window_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class UnreadablePackageFilesE2E : public vo::test::PackageWindowTest {
protected:
    ~UnreadablePackageFilesE2E() override {
        window.reset();
        for (int pid : houdinis) ::kill(pid, SIGKILL);
    }

    // Launches the project through the window; the launch's answer.
    json launch(const std::string& project, bool dev) {
        const auto launched = invoke("launch_project", {{"projectId", project}, {"useDevOverrides", dev}});
        if (launched["ok"].contains("processId")) houdinis.push_back(launched["ok"]["processId"]);
        return launched;
    }

    // What the remote API's removal of pyro-kit 1.2.1 answers when refused.
    json removal_refusal() {
        const auto refused =
            remote("quarn_remove_package", {{"package_name", "pyro-kit"}, {"package_version", "1.2.1"}});
        EXPECT_NE(refused["status"], 200) << refused;
        return refused["body"]["error"];
    }

    std::string app_log() const { return vo::test::read_file(home.vostrelle() / "logs" / "vostrelle.log"); }

    // The application log's lines that say `what` of a path ending in `end`
    // (the log writes the home folder its own way).
    int lines_saying(const std::string& what, const std::string& end) const {
        int count = 0;
        std::istringstream log(app_log());
        for (std::string line; std::getline(log, line);)
            if (line.find(what) != std::string::npos && line.ends_with(end)) ++count;
        return count;
    }

    std::vector<int> houdinis;
};

const json kInUse = {
    {"code", "package_error"},
    {"message",
     "Failed to remove package: Package pyro-kit@1.2.1 is in use by another process; close any running Houdini that "
     "depends on it and try again (Device or resource busy (os error 16))"}};

TEST_F(UnreadablePackageFilesE2E, EveryLaunchStartsEveryRemovalCheckAnswersAndWhatIsSkippedIsSaidSo) {
    if (!vo::test::embeds_web_ui()) GTEST_SKIP() << "ui/dist is not built; the application embeds the test pages";
    publish("acme/pyro-kit", "1.2.1");
    ASSERT_NO_FATAL_FAILURE(open_window("unreadable_package_files_e2e", 60s));
    const auto pyro = vo::test::create_project(window->driver, "Pyro", "20.5.332", {"acme/pyro-kit@1.2.1"});
    ASSERT_FALSE(pyro.empty());
    const auto packages = home.vostrelle() / "projects" / pyro / ".quarn" / "packages";
    // The project gives Houdini a studio folder of package files besides its own.
    const auto studio = home.root() / "studio-packages";
    fs::create_directories(studio);
    const auto edited =
        remote("update_project",
               {{"request",
                 {{"id", pyro}, {"envVars", {{"HOUDINI_PACKAGE_DIR", studio.string() + ":" + packages.string()}}}}}});
    ASSERT_EQ(edited["status"], 200) << edited;

    for (const auto kind : vo::test::kUnreadables) {
        SCOPED_TRACE(vo::test::describe(kind));
        vo::test::place_unreadable(packages / "acme.pyro-kit.json", kind);
        vo::test::place_unreadable(studio / "odd.json", kind);
        const std::string why =
            kind == vo::test::Unreadable::SparseTerabyte ? "larger than 16777216 bytes" : "not a regular file";
        const int said_before = lines_saying("Skipping package file ", "studio-packages/odd.json: " + why);
        const auto launched = launch(pyro, false);
        ASSERT_EQ(launched["ok"]["success"], true) << launched;
        // The sync wrote its file over whatever stood there.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(packages / "acme.pyro-kit.json")));
        EXPECT_NE(vo::test::read_file(packages / "acme.pyro-kit.json").find((store_dir() / "pyro-kit@1.2.1").string()),
                  std::string::npos);
        EXPECT_EQ(removal_refusal(), kInUse);
        EXPECT_GT(lines_saying("Skipping package file ", "studio-packages/odd.json: " + why), said_before) << app_log();
        ::kill(houdinis.back(), SIGKILL);
    }

    // A FIFO in the project's own folder: a developer launch stages without it.
    vo::test::place_unreadable(packages / "x.json", vo::test::Unreadable::Fifo);
    const auto dev = launch(pyro, true);
    ASSERT_EQ(dev["ok"]["success"], true) << dev;
    EXPECT_EQ(lines_saying("Skipping unreadable manifest ", "/.quarn/packages/x.json: not a regular file"), 1)
        << app_log();
    EXPECT_EQ(removal_refusal(), kInUse);
}

}  // namespace
