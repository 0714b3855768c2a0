#pragma once
// The main window's placement across runs: which monitor it was on and where
// that monitor lay, kept in the meta key "main_window_placement". Saved 800 ms
// after the last move or resize, on request and at exit; restored once at
// start-up onto a monitor that is still connected.

#include "foundation/json/fields.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vo::app::window_placement {

inline constexpr std::string_view kMetaKey = "main_window_placement";

// Physical pixels in the desktop's coordinate space.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;

    static constexpr std::string_view kTypeName = "Rect";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("x", &Rect::x), json::key("y", &Rect::y), json::key("width", &Rect::width),
                          json::key("height", &Rect::height)};
    }
};

struct SavedPlacement {
    std::optional<std::string> monitor_name;
    Rect monitor;
    Rect window;
    friend bool operator==(const SavedPlacement&, const SavedPlacement&) = default;

    static constexpr std::string_view kTypeName = "SavedPlacement";
    static constexpr auto fields() {
        namespace json = foundation::json;
        return std::tuple{json::key("monitor_name", &SavedPlacement::monitor_name),
                          json::key("monitor", &SavedPlacement::monitor), json::key("window", &SavedPlacement::window)};
    }
};

struct MonitorInfo {
    std::optional<std::string> name;
    Rect rect;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// Compact JSON, keys in declaration order.
[[nodiscard]] std::string to_text(const SavedPlacement& placement);
// The strict reader's message on failure ("struct SavedPlacement" / "struct Rect").
[[nodiscard]] std::expected<SavedPlacement, std::string> from_text(std::string_view text);

// Where to move the main window at start-up so it lands on the remembered
// monitor (matched by name and rectangle, then name, then rectangle), or
// nothing when it should stay where it is.
[[nodiscard]] std::optional<Position> resolve_position(const SavedPlacement& saved,
                                                       const std::vector<MonitorInfo>& monitors, const Rect& current);

// --- The main window (GTK main thread unless said otherwise). `window` is the
// GtkWindow* of "main"; null is accepted and does nothing.

// Writes the record for the window's current state; a minimised window
// writes nothing. Logs its own failures.
void save_record(void* window);
// The window-state plug-in's entry of the window, then the record; what the
// exit, the autosave and save_now write.
void save_all(void* window);
// save_all from any thread: the window is read on the main thread.
void save_now(void* window);
// Moves the window's outer position, keeping it maximised if it was.
void re_home(void* window, Position to);
// Reads the record and moves the window back onto its monitor when needed.
void restore(void* window);
// Saves (save_all) 800 ms after the last move or resize of the window.
void attach_autosave(void* window);

}  // namespace vo::app::window_placement
