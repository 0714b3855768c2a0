/*
 * Keeps each tracked window's size, position and flags in one JSON file, keyed by window label,
 * and puts them back on request. save() reads the window, merges its entry into the file's
 * existing text and writes the whole file again, so other windows' entries survive. restore()
 * reads the entry back, fits it to the connected monitors and applies it. Stored rectangles are in
 * physical pixels, while GTK calls and monitor rectangles use scaled units; save() multiplies by
 * the scale factor and restore() divides by it. answer() gives pages access to both.
 */
#include "app/window_state.hpp"

#include "app/identity.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/json/json_text.hpp"
#include "foundation/log/log.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace vo::app::window_state {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;
constexpr std::string_view kTarget = "vostrelle_desktop_lib::window_state";
constexpr std::string_view kPrefix = "plugin:window-state|";

// Windows with these two labels are neither saved nor restored; every other label is tracked.
bool tracks(std::string_view label) { return label != "logs" && label != "cropper"; }

std::optional<fs::path> state_file() {
    auto config = foundation::paths::user_config_dir();
    if (!config) return std::nullopt;
    return *config / std::string(config::kIdentifier) / std::string(kFileName);
}

namespace {

// Returns false only for a value of the wrong type or out of range, leaving `out` as it was; an
// absent key counts as success.
template <typename T>
bool take(const nlohmann::json& entry, const char* key, T& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;  // an older file may lack a flag: the default stays
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
    } else {
        if (!it->is_number_integer()) return false;
        const auto v = it->get<std::int64_t>();
        // Checked in 64 bits before narrowing: a width of 5000000000 is refused here, where a bare
        // cast would turn it into 705032704.
        if (v < std::numeric_limits<T>::min() || v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(v);
    }
    return true;
}

// One bad field discards the whole entry, so a window is never restored from a mix of stored and
// default values caused by damage.
std::optional<WindowState> state_of(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    WindowState s;
    const bool ok = take(entry, "width", s.width) && take(entry, "height", s.height) && take(entry, "x", s.x) &&
                    take(entry, "y", s.y) && take(entry, "prev_x", s.prev_x) && take(entry, "prev_y", s.prev_y) &&
                    take(entry, "maximized", s.maximized) && take(entry, "visible", s.visible) &&
                    take(entry, "decorated", s.decorated) && take(entry, "fullscreen", s.fullscreen);
    // A zero size is refused too; save() relies on this when it takes a width of 0 to mean that no
    // rectangle was found.
    if (!ok || s.width == 0 || s.height == 0) return std::nullopt;
    return s;
}

nlohmann::ordered_json entry_of(const WindowState& s) {
    return {{"width", s.width},
            {"height", s.height},
            {"x", s.x},
            {"y", s.y},
            {"prev_x", s.prev_x},
            {"prev_y", s.prev_y},
            {"maximized", s.maximized},
            {"visible", s.visible},
            {"decorated", s.decorated},
            {"fullscreen", s.fullscreen}};
}

// The shared area, or 0 when the rectangles are apart or only touch. A 400x300 window at (1800, 0)
// on a 1920x1080 monitor at the origin shares 120 by 300, which is 36000.
std::int64_t overlap(const Rect& a, const Rect& b) {
    const auto w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const auto h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// "" when there is nothing readable to keep: the next save writes anew.
std::string read_text(const fs::path& path) {
    return foundation::read_regular_file(path, foundation::kTextFileBound).value_or(std::string());
}

}  // namespace

std::vector<std::pair<std::string, WindowState>> read_states(std::string_view text) {
    std::vector<std::pair<std::string, WindowState>> out;
    // Text that does not parse becomes a JSON null, which the object check below turns into an
    // empty list.
    const auto doc = foundation::json::parse_bounded<nlohmann::ordered_json>(text).value_or(nullptr);
    if (!doc.is_object()) return out;
    for (const auto& [label, entry] : doc.items())
        if (auto s = state_of(nlohmann::json(entry))) out.emplace_back(label, *s);
    return out;
}

// Replaces the entry of `label` as a whole and carries over everything else in the document,
// including entries that read_states would skip.
std::string with_state(std::string_view text, std::string_view label, const WindowState& state) {
    auto doc = foundation::json::parse_bounded<nlohmann::ordered_json>(text).value_or(nullptr);
    // Empty or damaged text is no obstacle to saving: the document starts again as an empty
    // object.
    if (!doc.is_object()) doc = nlohmann::ordered_json::object();
    doc[std::string(label)] = entry_of(state);
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The monitor sharing the largest area with the window wins, and a tie goes to the earlier one.
// With no overlap the first in the list is used. An 800x600 window at (2500, 100) with a single
// 1920x1080 monitor at the origin keeps its size and moves to (1120, 100).
Rect clamp_to_monitors(const Rect& window, const std::vector<Rect>& monitors) {
    if (monitors.empty()) return window;
    const Rect* best = &monitors.front();
    std::int64_t best_overlap = 0;
    for (const auto& m : monitors) {
        if (const auto o = overlap(window, m); o > best_overlap) {
            best = &m;
            best_overlap = o;
        }
    }
    Rect out = window;
    // The size is settled before the position, because the position's range depends on it: a
    // window no larger than the monitor keeps the upper bound from falling below the lower one.
    out.width = std::clamp<std::int64_t>(window.width, 1, std::max<std::int64_t>(best->width, 1));
    out.height = std::clamp<std::int64_t>(window.height, 1, std::max<std::int64_t>(best->height, 1));
    out.x = std::clamp(window.x, best->x, best->x + best->width - out.width);
    out.y = std::clamp(window.y, best->y, best->y + best->height - out.height);
    return out;
}

namespace {

GtkWindow* as_window(void* window) { return window ? GTK_WINDOW(window) : nullptr; }

int scale_of(GtkWindow* window) { return std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 1); }

std::int32_t to_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Rectangles stay in GDK's scaled units, which is what restore() compares against. Without a
// primary monitor the display's own order stands.
std::vector<Rect> monitor_rects(GtkWindow* window) {
    std::vector<Rect> out;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        out.push_back(Rect{g.x, g.y, g.width, g.height});
        // The primary monitor first: a window on no monitor goes there.
        if (m == primary) std::swap(out.front(), out.back());
    }
    return out;
}

}  // namespace

// Returns an error message, or none on success; none is also returned when there is nothing to
// save, as for a null window, an untracked label or a minimised window.
std::optional<std::string> save(void* native, std::string_view label) {
    GtkWindow* window = as_window(native);
    if (window == nullptr || !tracks(label)) return std::nullopt;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    const auto flags = surface ? gdk_window_get_state(surface) : GdkWindowState{};
    // A minimised window has no rectangle worth keeping; the last one stays.
    if (flags & GDK_WINDOW_STATE_ICONIFIED) return std::nullopt;
    const auto file = state_file();
    if (!file) return std::string("Could not resolve home directory");
    const int scale = scale_of(window);
    WindowState s;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    s.maximized = gtk_window_is_maximized(window) != FALSE;
    s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
    s.decorated = gtk_window_get_decorated(window) != FALSE;
    // The previous text serves twice: as the source of the rectangle to keep and as the document
    // that with_state extends. It stays empty when no file exists.
    std::string before;
    if (std::error_code ec; fs::exists(*file, ec)) before = read_text(*file);
    // A maximised or fullscreen window keeps the rectangle it returns to.
    if (s.maximized || s.fullscreen) {
        for (const auto& [saved_label, saved] : read_states(before)) {
            if (saved_label != label) continue;
            // Already in physical pixels, so copied without scaling.
            s.width = saved.width;
            s.height = saved.height;
            s.x = saved.x;
            s.y = saved.y;
        }
    }
    // Reached by an ordinary window, and by a maximised or fullscreen one with no earlier entry,
    // which then stores its present size. A window of 800x600 at (100, 50) on scale 2 is stored as
    // 1600x1200 at (200, 100).
    if (s.width == 0) {
        s.width = static_cast<std::uint32_t>(std::max(w, 1) * scale);
        s.height = static_cast<std::uint32_t>(std::max(h, 1) * scale);
        s.x = to_i32(std::int64_t{x} * scale);
        s.y = to_i32(std::int64_t{y} * scale);
    }
    s.prev_x = s.x;
    s.prev_y = s.y;
    if (auto written = foundation::paths::write_atomic(*file, with_state(before, label, s)); !written)
        return written.error().code.message();
    return std::nullopt;
}

// Does nothing when the file or the window's entry is missing, so the window keeps the geometry it
// was created with.
void restore(void* native, std::string_view label) {
    GtkWindow* window = as_window(native);
    if (window == nullptr || !tracks(label)) return;
    const auto file = state_file();
    std::error_code ec;
    if (!file || !fs::exists(*file, ec)) return;
    std::optional<WindowState> saved;
    for (auto& [saved_label, state] : read_states(read_text(*file)))
        if (saved_label == label) saved = state;
    if (!saved) return;
    const std::int64_t scale = scale_of(window);
    // Converted to scaled units first, so that the saved rectangle and the monitors are compared
    // in the same measure.
    const Rect wanted{saved->x / scale, saved->y / scale, std::int64_t{saved->width} / scale,
                      std::int64_t{saved->height} / scale};
    const Rect placed = clamp_to_monitors(wanted, monitor_rects(window));
    if (placed != wanted)
        log::info(kTarget, "Window {} pulled onto a connected monitor: {}x{} at ({}, {})", label, placed.width,
                  placed.height, placed.x, placed.y);
    // Size and position come before the maximised and fullscreen states, so that the window has
    // this rectangle to return to and enters those states on the chosen monitor.
    gtk_window_resize(window, static_cast<int>(placed.width), static_cast<int>(placed.height));
    gtk_window_move(window, static_cast<int>(placed.x), static_cast<int>(placed.y));
    gtk_window_set_decorated(window, saved->decorated ? TRUE : FALSE);
    if (saved->maximized) gtk_window_maximize(window);
    if (saved->fullscreen) gtk_window_fullscreen(window);
    // The state file remembers a hidden window too; the window's own
    // configuration decides whether it starts shown, as before it was saved.
}

// An empty result means the command is not one of the three handled here; the text "null" is the
// JSON result of a command that returns nothing.
std::optional<ipc::Reply> answer(std::string_view cmd, const foundation::json::Value* args,
                                 const std::function<void*(std::string_view)>& window_of) {
    if (!cmd.starts_with(kPrefix)) return std::nullopt;
    const std::string_view command = cmd.substr(kPrefix.size());
    if (command == "filename")
        return ipc::Reply{true, foundation::json::to_text(nlohmann::json(std::string(kFileName)))};
    if (command == "save_window_state") {
        for (const char* label : {"main"}) {
            // A label without a window and a minimised window both count as success, as save()
            // returns no message for either.
            if (auto failed = save(window_of(label), label)) {
                log::warn(kTarget, "Failed to save window state: {}", *failed);
                return ipc::Reply{false, foundation::json::to_text(nlohmann::json(*failed))};
            }
        }
        return ipc::Reply{true, "null"};
    }
    if (command == "restore_state") {
        const auto* label = args && args->is_object() ? args->find("label") : nullptr;
        // The label is required here and does not fall back to a default window.
        if (label == nullptr || !label->is_string())
            return ipc::Reply{false, "\"invalid args `label` for command `restore_state`: expected a string\""};
        void* window = window_of(label->as_string());
        if (window == nullptr)
            return ipc::Reply{false,
                              foundation::json::to_text(nlohmann::json("window not found: " + label->as_string()))};
        // Reports no outcome, so the reply is a success even when nothing was stored for the
        // window.
        restore(window, label->as_string());
        return ipc::Reply{true, "null"};
    }
    return std::nullopt;
}

}  // namespace vo::app::window_state
