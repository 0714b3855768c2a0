// Where the main window goes back to at start-up, and the stored record.

#include "app/window_placement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wp = vo::app::window_placement;
using wp::MonitorInfo;
using wp::Position;
using wp::Rect;
using wp::SavedPlacement;

namespace {

// Turns the result into text, so one string column in the table can hold both a position and
// "none", and a failed case prints readable coordinates.
std::string show(const std::optional<Position>& p) {
    return p ? "(" + std::to_string(p->x) + ", " + std::to_string(p->y) + ")" : "none";
}

}  // namespace

TEST(WindowPlacement, ResolvePosition) {
    // The two monitors share the edge x = 1920: the left one covers 0 up to 1920 and the right one
    // starts there.
    const Rect left{0, 0, 1920, 1080};
    const Rect right{1920, 0, 2560, 1440};
    // Relative to its monitor this window sits at (2100 - 1920, 200 - 0) = (180, 200), the offset
    // the cases with a moved monitor carry over.
    const SavedPlacement on_right{"DP-2", right, Rect{2100, 200, 500, 750}};
    struct Case {
        const char* name;
        SavedPlacement saved;
        std::vector<MonitorInfo> monitors;
        Rect current;
        // "none" means the window is left where it stands.
        std::string want;
    };
    // On a moved monitor the saved offset is added to the new origin: -2560 + 180 = -2380. It is
    // first limited to the room left beside the window. For the smaller monitor the offset is
    // (2280, 1000) but the room is (1920 - 500, 1080 - 750) = (1420, 330), which gives (-500,
    // -750). A negative offset, or a window larger than the monitor, ends at the monitor's own
    // left or top edge. In the last case the saved window ends at 1420 + 500 = 1920, just where
    // its monitor begins, so it moves to 1920 and not back to 1420.
    const Case cases[] = {
        {"no monitors", on_right, {}, Rect{0, 0, 500, 750}, "none"},
        {"same monitor, window elsewhere: back to the recorded spot",
         on_right,
         {{"HDMI-1", left}, {"DP-2", right}},
         Rect{100, 100, 500, 750},
         "(2100, 200)"},
        {"already at the recorded spot",
         on_right,
         {{"HDMI-1", left}, {"DP-2", right}},
         Rect{2100, 200, 500, 750},
         "none"},
        {"monitor removed: neither name nor rectangle matches",
         on_right,
         {{"HDMI-1", left}},
         Rect{100, 100, 500, 750},
         "none"},
        {"same name, moved to the left of the desktop: same offset on it",
         on_right,
         {{"DP-2", Rect{-2560, 0, 2560, 1440}}, {"HDMI-1", left}},
         Rect{100, 100, 500, 750},
         "(-2380, 200)"},
        {"same name moved, but the window already stands on it",
         on_right,
         {{"DP-2", Rect{-2560, 0, 2560, 1440}}},
         Rect{-600, 100, 500, 750},
         "none"},
        {"no name match, exact rectangle match picks that monitor",
         SavedPlacement{"gone", right, Rect{2100, 200, 500, 750}},
         {{"HDMI-1", left}, {"DP-3", right}},
         Rect{100, 100, 500, 750},
         "(2100, 200)"},
        {"unnamed record matches by rectangle only",
         SavedPlacement{std::nullopt, right, Rect{2100, 200, 500, 750}},
         {{std::nullopt, left}, {std::nullopt, right}},
         Rect{0, 0, 500, 750},
         "(2100, 200)"},
        {"window larger than the target: left and top edges",
         SavedPlacement{"DP-2", right, Rect{2000, 100, 3000, 2000}},
         {{"DP-2", Rect{5000, 500, 1280, 720}}},
         Rect{0, 0, 3000, 2000},
         "(5000, 500)"},
        {"window partly left of its monitor (negative offset) pulled inside",
         SavedPlacement{"DP-2", right, Rect{1800, 300, 500, 750}},
         {{"DP-2", Rect{4000, 0, 2560, 1440}}},
         Rect{0, 0, 500, 750},
         "(4000, 300)"},
        {"offset beyond the smaller monitor's room is limited",
         SavedPlacement{"DP-2", right, Rect{4200, 1000, 500, 750}},
         {{"DP-2", Rect{-1920, -1080, 1920, 1080}}},
         Rect{0, 0, 500, 750},
         "(-500, -750)"},
        {"touching edges do not overlap",
         SavedPlacement{"DP-2", right, Rect{1420, 0, 500, 750}},
         {{"DP-2", right}},
         Rect{0, 0, 500, 750},
         "(1920, 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(wp::resolve_position(c.saved, c.monitors, c.current)), c.want);
    }
}

TEST(WindowPlacement, RecordTextKeepsItsKeyOrderAndReadsBack) {
    // The negative origins stand for a monitor to the left of the main one, so the record must
    // keep signed coordinates.
    const SavedPlacement p{"DP-2", Rect{-1920, 0, 1920, 1080}, Rect{-1800, 40, 500, 750}};
    const std::string text = wp::to_text(p);
    EXPECT_EQ(text, R"({"monitor_name":"DP-2","monitor":{"x":-1920,"y":0,"width":1920,"height":1080},)"
                    R"("window":{"x":-1800,"y":40,"width":500,"height":750}})");
    EXPECT_EQ(wp::from_text(text), p);
    // The first 20 characters reach exactly to the end of null: an absent name is written out as
    // null, not dropped.
    EXPECT_EQ(wp::to_text(SavedPlacement{std::nullopt, {}, {}}).substr(0, 20), R"({"monitor_name":null)");

    // Missing name, extra keys and the positional form are all accepted.
    auto read = wp::from_text(R"({"monitor":[0,0,10,10],"window":{"x":1,"y":2,"width":3,"height":4},"z":1})");
    ASSERT_TRUE(read.has_value()) << read.error();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(read->window, (Rect{1, 2, 3, 4}));
    EXPECT_FALSE(read->monitor_name.has_value());
}

TEST(WindowPlacement, UnreadableRecordsNameTheShape) {
    EXPECT_NE(wp::from_text("not json").error(), "");
    // The positional form is accepted, but an empty array has no elements to fill the fields, and
    // the message names the struct that was expected.
    EXPECT_NE(wp::from_text("[]").error().find("struct SavedPlacement"), std::string::npos);
    EXPECT_NE(wp::from_text(R"({"monitor":{"x":0},"window":{"x":0,"y":0,"width":1,"height":1}})")
                  .error()
                  .find("missing field `y`"),
              std::string::npos);
    // A size below zero is refused, although x and y may be negative.
    EXPECT_NE(wp::from_text(R"({"monitor":{"x":0,"y":0,"width":-1,"height":1},"window":[0,0,1,1]})").error(), "");
}
