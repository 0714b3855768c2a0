#pragma once
// The window-state plug-in: the size, position, maximised, visible,
// decorated and fullscreen state of every tracked window ("main"; never
// "logs" or "cropper"), kept in ~/.config/<identifier>/.window-state.json and
// applied again when the application starts. A rectangle that no longer lies
// on a connected monitor is pulled back onto one.

#include "foundation/json/json_reader.hpp"
#include "ipc/command.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::app::window_state {

inline constexpr std::string_view kFileName = ".window-state.json";

// Logical pixels in the desktop's coordinate space.
struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// One window's entry; sizes and positions in physical pixels, as stored.
struct WindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// Whether the plug-in saves and restores the window with this label.
[[nodiscard]] bool tracks(std::string_view label);

// The state file; none without a home folder.
[[nodiscard]] std::optional<std::filesystem::path> state_file();

// The file's entries by label; an entry that does not read as a state is
// skipped, a file that is not a JSON object gives none.
[[nodiscard]] std::vector<std::pair<std::string, WindowState>> read_states(std::string_view text);
// The file's text with `label`'s entry replaced (or added), other entries kept.
[[nodiscard]] std::string with_state(std::string_view text, std::string_view label, const WindowState& state);

// `window` moved and shrunk so it lies wholly on one of `monitors`: the one it
// overlaps most, or the first when it overlaps none. No monitors: unchanged.
[[nodiscard]] Rect clamp_to_monitors(const Rect& window, const std::vector<Rect>& monitors);

// --- Windows (GTK main thread). `window` is a GtkWindow*; null does nothing.

// Writes the window's entry. Returns the failure's text.
[[nodiscard]] std::optional<std::string> save(void* window, std::string_view label);
// Applies the window's saved entry, if any; logs its own problems.
void restore(void* window, std::string_view label);

// The plug-in's commands ("plugin:window-state|…"): `window_of` gives the
// GtkWindow* of a label (null when unknown). Returns the reply, or none for a
// command of another plug-in.
[[nodiscard]] std::optional<ipc::Reply> answer(std::string_view cmd, const foundation::json::Value* args,
                                               const std::function<void*(std::string_view)>& window_of);

}  // namespace vo::app::window_state
