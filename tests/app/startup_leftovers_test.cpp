// Start-up clears what a crash left half-written: temporary copies beside the
// application's files, interrupted installs in the package store,
// interrupted unpacks in the fetch folder and interrupted downloads in the
// cache folder. Real binary on a private X server.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(StartupLeftovers, InterruptedWritesAndInstallsAreRemovedAndNothingElse) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

    const fs::path secret_copy = home.write(".vostrelle/credentials.json.0123456789abcdef.tmp", "{\"accessToken\":1}");
    const fs::path stage = home.write(fmt::format(".quarn/packages/_dev/.stage-{}-0/quarn.toml", gone), "half");
    const fs::path installed = home.write(".quarn/packages/tool@1.0.0/quarn.toml", "kept");
    // Unpack folders of fetches a kill cut short, in both name forms.
    const fs::path partial = home.write(fmt::format(".quarn/fetch/.x-tool-1.0.0.partial-{}-0/a/f", gone), "half");
    const fs::path unpack = home.write(
        fmt::format(".quarn/fetch/..x-tool-1.0.0.partial-{0}-0.unpack-{0}-0123456789abcdef/f", gone), "half");
    const fs::path fetched = home.write(".quarn/fetch/x-tool-1.0.0/quarn.toml", "kept");
    const fs::path download = home.write(fmt::format(".quarn/cache/x-tool-1.0.0.{}-0.part", gone), "half");
    const fs::path archive = home.write(".quarn/cache/x-tool-1.0.0", "kept");

    vo::test::Child app({VO_APP_EXE}, vo::test::app_env(home, x));
    const fs::path log = home.vostrelle() / "logs" / "vostrelle.log";
    const auto end = std::chrono::steady_clock::now() + 20s;
    auto logged = [&](std::string_view line) { return vo::test::read_file(log).find(line) != std::string::npos; };
    while (!(logged("leftover(s) of interrupted installs") && logged("leftover(s) of interrupted fetches") &&
             logged("leftover(s) of interrupted downloads")) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    app.kill_and_wait();

    EXPECT_FALSE(fs::exists(secret_copy));
    EXPECT_FALSE(fs::exists(stage.parent_path())) << vo::test::read_file(log);
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(partial.parent_path().parent_path()));
    EXPECT_FALSE(fs::exists(unpack.parent_path()));
    EXPECT_TRUE(fs::exists(fetched));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(fs::exists(archive));
}
