/*
 * Runs the shell-probe program on a virtual X display and compares the JSON report it prints with
 * the expected state of the three windows. The probe does the work in its own process; the test
 * builds the command line, collects the output, checks the exit status and only then parses. The
 * report covers titles, sizes and icons, hiding on close, saved and restored rectangles, event
 * delivery, painting and shutdown.
 */
#include "support/desktop_session.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

using nlohmann::json;

TEST(ShellWindows, ThreeWindowsWithTheirSizesIconsAndStateAndCloseHidesTheSecondaryOnes) {
    vo::test::TempHome home;
    vo::test::Xvfb x;
    // The timeout turns a hung probe into a non-zero exit status, and stderr is dropped so that
    // only the report reaches the parser.
    const std::string cmd = "DISPLAY=" + x.display() + " WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 GDK_BACKEND=x11 " +
                            "NO_AT_BRIDGE=1 timeout 60 " VO_TOOLS_DIR "/shell-probe 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The pipe is read to its end before pclose, so a long report cannot block the probe.
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << text;
    const json got = json::parse(text);
    EXPECT_EQ(got["main"],
              json({{"title", "Vostrelle Desktop"}, {"visible", true}, {"size", {500, 750}}, {"skipTaskbar", false}}));
    EXPECT_EQ(got["cropper"],
              json({{"title", "Crop banner"}, {"visible", false}, {"size", {720, 540}}, {"skipTaskbar", true}}));
    EXPECT_EQ(got["logs"], json({{"title", "Logs"}, {"visible", false}, {"size", {820, 540}}, {"skipTaskbar", false}}));
    EXPECT_EQ(got["logsShown"], true);
    EXPECT_EQ(got["logsAfterClose"], json({{"visible", false}, {"exists", true}}));
    EXPECT_EQ(got["logsReshown"], true);
    const json sizes = json::array({{32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}});
    for (const char* label : {"main", "cropper", "logs"}) EXPECT_EQ(got["icons"][label], sizes) << label;
    EXPECT_EQ(got["stateSaved"], true);
    EXPECT_EQ(got["savedRect"], json({40, 30, 640, 600}));
    // 5000,4000 lies beyond the 1280 x 1024 screen: pulled back into its corner.
    EXPECT_EQ(got["restoredRect"], json({1280 - 700, 1024 - 650, 700, 650}));
    EXPECT_EQ(got["eventTaken"], json({{"beforeWindows", false}, {"byThePage", true}}));
    EXPECT_EQ(got["mappedBeforePages"], json({{"main", true}, {"logs", false}}));
    EXPECT_EQ(got["mainPaintsOnTheCpu"], true);
    EXPECT_GE(got["mainColours"].get<int>(), 8) << "the main window's page never reached the screen";
    EXPECT_EQ(got["runStatus"], 0);
    EXPECT_EQ(got["exitHandlerRan"], true);
}
