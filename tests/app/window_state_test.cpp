// The window-state plug-in's file and where a remembered rectangle lands.

#include "app/window_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ws = vo::app::window_state;

// The monitor with the largest overlap is chosen, or the first when none overlaps. The window is
// then shrunk to that monitor if needed and moved until it lies inside.
TEST(WindowState, ARectangleIsPulledWhollyOntoOneMonitor) {
    using ws::Rect;
    const Rect left{0, 0, 1920, 1080};
    const Rect right{1920, 0, 2560, 1440};
    struct Case {
        const char* name;
        Rect window;
        std::vector<Rect> monitors;
        Rect want;
    };
    // Across both: x runs from 1800 to 2700, 120 pixels on the left monitor and 780 on the right,
    // so it moves to 1920. Past the right edge: the last monitor ends at 1920 + 2560 = 4480, so x
    // becomes 4480 - 900 = 3580.
    const Case cases[] = {
        {"inside: unchanged", {100, 80, 900, 700}, {left, right}, {100, 80, 900, 700}},
        {"on the second monitor: unchanged", {2000, 100, 1200, 900}, {left, right}, {2000, 100, 1200, 900}},
        {"across both: onto the one it overlaps most", {1800, 100, 900, 700}, {left, right}, {1920, 100, 900, 700}},
        {"past the right edge of the last monitor", {4200, 100, 900, 700}, {left, right}, {3580, 100, 900, 700}},
        {"on a monitor that is gone: onto the first", {-3000, -200, 900, 700}, {left, right}, {0, 0, 900, 700}},
        {"larger than the monitor: shrunk to it", {-50, -50, 2500, 1400}, {left}, {0, 0, 1920, 1080}},
        {"no monitors: unchanged", {-3000, 5, 10, 10}, {}, {-3000, 5, 10, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ws::clamp_to_monitors(c.window, c.monitors), c.want);
    }
}

TEST(WindowState, TheFileKeepsOtherWindowsAndSkipsUnreadableEntries) {
    using ws::WindowState;
    // The values are positional, in the order of the keys in the text expected below.
    const WindowState main{700, 820, 130, 90, 130, 90, false, true, true, false};
    const std::string written = ws::with_state(R"({"other":{"width":1,"height":2}})", "main", main);
    EXPECT_EQ(written,
              R"({"other":{"width":1,"height":2},"main":{"width":700,"height":820,"x":130,"y":90,"prev_x":130,)"
              R"("prev_y":90,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})");
    const auto states = ws::read_states(written);
    // The "other" entry counts too: width and height alone are enough for an entry to be read.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], (std::pair<std::string, WindowState>{"main", main}));

    // A file that is not an object is replaced; entries of the wrong shape are skipped.
    EXPECT_TRUE(ws::read_states("not json").empty());
    EXPECT_TRUE(ws::read_states(R"({"main":{"width":"wide","height":2}})").empty());
    EXPECT_TRUE(ws::read_states(R"({"main":{"width":0,"height":2}})").empty());
    // 5000000000 does not fit in 32 bits; the entry is dropped, not cut down to a smaller width
    // that would look valid.
    EXPECT_TRUE(ws::read_states(R"({"main":{"width":5000000000,"height":2}})").empty());
    EXPECT_EQ(ws::read_states(ws::with_state("[1,2]", "main", main)).size(), 1u);
    // A file nested past the program's JSON bound is one that does not parse:
    // read as empty, written anew.
    const std::string deep = R"({"other":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}";
    EXPECT_TRUE(ws::read_states(deep).empty());
    // Only "main" is left, because "other" is lost with the text that could not be parsed.
    EXPECT_EQ(ws::read_states(ws::with_state(deep, "main", main)).size(), 1u);

    // Of these three windows only the main one has its state remembered.
    EXPECT_TRUE(ws::tracks("main"));
    EXPECT_FALSE(ws::tracks("logs"));
    EXPECT_FALSE(ws::tracks("cropper"));
}
