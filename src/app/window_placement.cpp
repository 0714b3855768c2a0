/*
 * Records where the window and its monitor lie, and works out at start-up whether the window has
 * to move to get back to that monitor. Saving reads both rectangles through GDK, scales them to
 * physical pixels and stores them as JSON in the database. Restoring parses that text, lists the
 * monitors connected now and lets resolve_position, which touches no GTK state, choose a target
 * for re_home. The autosave part listens for configure events and delays the save until the
 * geometry has stopped changing.
 */
#include "app/window_placement.hpp"

#include "app/shell.hpp"
#include "app/window_state.hpp"
#include "db/db.hpp"
#include "foundation/log/log.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>

namespace vo::app::window_placement {

namespace log = vo::foundation::log;
namespace json = vo::foundation::json;
constexpr std::string_view kTarget = "vostrelle_desktop_lib::window_placement";
constexpr unsigned kAutosaveDelayMs = 800;

namespace {

// Doubled braces are fmt's escape for literal ones; the fields are plain numbers, so nothing needs
// JSON escaping.
std::string rect_text(const Rect& r) {
    return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{}}})", r.x, r.y, r.width, r.height);
}

// Sums are taken in 64 bits, as x plus width can exceed 32. The comparisons are strict, so
// touching edges do not count: a window starting at x 1920 does not overlap a monitor covering 0
// to 1920.
bool overlaps(const Rect& a, const Rect& b) {
    const std::int64_t ax = a.x, ay = a.y, bx = b.x, by = b.y;
    return ax < bx + b.width && bx < ax + a.width && ay < by + b.height && by < ay + a.height;
}

// Two missing names do not match, so a monitor without a name can be found by its rectangle only.
bool same_name(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a == *b; }

// Each pass covers the whole list before a weaker one starts, so an exact match at the end beats a
// name-only match at the front. This tells two monitors of the same model apart by their
// rectangles. The result points into `monitors` and is valid only as long as that vector is
// unchanged.
const MonitorInfo* find_target(const SavedPlacement& saved, const std::vector<MonitorInfo>& monitors) {
    for (const auto& m : monitors)
        if (same_name(m.name, saved.monitor_name) && m.rect == saved.monitor) return &m;
    for (const auto& m : monitors)
        if (same_name(m.name, saved.monitor_name)) return &m;
    for (const auto& m : monitors)
        if (m.rect == saved.monitor) return &m;
    return nullptr;
}

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string to_text(const SavedPlacement& p) {
    // The name goes through the JSON library for its quoting and escaping; with the replace
    // handler, invalid UTF-8 becomes a replacement character instead of an exception.
    const std::string name =
        p.monitor_name ? nlohmann::json(*p.monitor_name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                       : "null";
    return fmt::format(R"({{"monitor_name":{},"monitor":{},"window":{}}})", name, rect_text(p.monitor),
                       rect_text(p.window));
}

std::expected<SavedPlacement, std::string> from_text(std::string_view text) {
    auto read = json::read_text<SavedPlacement>(text);
    if (!read) return std::unexpected(read.error().to_string());
    return std::move(*read);
}

std::optional<Position> resolve_position(const SavedPlacement& saved, const std::vector<MonitorInfo>& monitors,
                                         const Rect& current) {
    const MonitorInfo* target = find_target(saved, monitors);
    if (target == nullptr) return std::nullopt;
    const Position now{current.x, current.y};
    // The recorded position is reused as it is when it still touches the monitor, even if only
    // part of the window does.
    if (overlaps(saved.window, target->rect)) {
        const Position recorded{saved.window.x, saved.window.y};
        if (recorded == now) return std::nullopt;
        return recorded;
    }
    // Same offset from the monitor's corner as before, pulled back inside it;
    // a window larger than the monitor sits on its left or top edge.
    const Rect& t = target->rect;
    // Room is how far the window can shift inside the monitor. It is never negative, which the
    // clamps below need for a valid range.
    const std::int64_t room_x = t.width > saved.window.width ? std::int64_t{t.width} - saved.window.width : 0;
    const std::int64_t room_y = t.height > saved.window.height ? std::int64_t{t.height} - saved.window.height : 0;
    const std::int64_t offset_x = std::int64_t{saved.window.x} - saved.monitor.x;
    const std::int64_t offset_y = std::int64_t{saved.window.y} - saved.monitor.y;
    // Take a saved monitor at (1920, 0), a window of 800x600 at (2020, 100), and the same
    // 1920x1080 monitor now at (0, 1080). The offset is (100, 100), the room (1120, 480), and the
    // candidate (100, 1180).
    const Position candidate{saturate(t.x + std::clamp<std::int64_t>(offset_x, 0, room_x)),
                             saturate(t.y + std::clamp<std::int64_t>(offset_y, 0, room_y))};
    // A window that already shows on the target monitor is left alone, since the candidate is only
    // a reconstruction and not a position the user chose.
    if (candidate == now || overlaps(current, t)) return std::nullopt;
    return candidate;
}

namespace {

// GDK reports scaled units, so 1280x720 at scale 2 becomes 2560x1440. Negative sizes become 0
// before the unsigned cast.
Rect physical(const GdkRectangle& r, int scale) {
    const auto s = static_cast<std::int64_t>(std::max(scale, 1));
    return Rect{saturate(r.x * s), saturate(r.y * s), static_cast<std::uint32_t>(std::max(r.width, 0) * s),
                static_cast<std::uint32_t>(std::max(r.height, 0) * s)};
}

// An empty model string counts as no name; otherwise unrelated monitors with empty models would
// match each other.
std::optional<std::string> monitor_name(GdkMonitor* m) {
    const char* model = gdk_monitor_get_model(m);
    if (model == nullptr || *model == '\0') return std::nullopt;
    return std::string(model);
}

// The window's outer rectangle (decorations included), or none before the
// window has a surface.
std::optional<Rect> outer_rect(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (surface == nullptr) return std::nullopt;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    return physical(frame, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

GtkWindow* as_window(void* window) { return window ? GTK_WINDOW(window) : nullptr; }

}  // namespace

void save_record(void* native) {
    GtkWindow* window = as_window(native);
    if (window == nullptr) return;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // Returning here leaves the record of the last visible placement untouched.
    if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED)) return;
    auto rect = outer_rect(window);
    GdkMonitor* monitor =
        surface ? gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), surface) : nullptr;
    if (!rect || monitor == nullptr) {
        log::debug(kTarget, "Window placement not saved (window/monitor state unavailable)");
        return;
    }
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // The monitor is scaled by its own factor, the window by the widget's. restore() builds its
    // monitor list with the same two helpers, so an unchanged monitor compares equal to the
    // record.
    const SavedPlacement record{monitor_name(monitor), physical(geometry, gdk_monitor_get_scale_factor(monitor)),
                                *rect};
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kTarget, "Failed to open DB to persist window placement: {}", conn.error().message);
        return;
    }
    if (auto stored = db::set_meta(*conn, kMetaKey, to_text(record)); !stored)
        log::warn(kTarget, "Failed to persist window placement: {}", stored.error().message);
}

void save_all(void* window) {
    // The two saves are independent: a failure of the first is logged and the record is still
    // written.
    if (auto failed = window_state::save(window, "main"))
        log::warn(kTarget, "Failed to save window state: {}", *failed);
    save_record(window);
}

void save_now(void* window) {
    // The caller (the UI, before an update) relies on the record being written
    // when this returns; the window is read on the main thread.
    auto done = std::make_shared<std::promise<void>>();
    // The promise is shared because the wait may time out first; the task can then still run and
    // must find it alive. The task holds only the raw window pointer, so the window has to exist
    // until it has run.
    auto finished = done->get_future();
    run_on_main([window, done] {
        save_all(window);
        done->set_value();
    });
    // A main loop that has already ended never runs it; do not hang on that.
    (void)finished.wait_for(std::chrono::seconds(5));
}

void re_home(void* native, Position to) {
    GtkWindow* window = as_window(native);
    if (window == nullptr) return;
    const bool was_maximized = gtk_window_is_maximized(window) != FALSE;
    // The maximised state is lifted for the move and put back afterwards, so that the window is
    // maximised on the monitor it was moved to.
    if (was_maximized) gtk_window_unmaximize(window);
    const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window)), 1);
    // GTK takes scaled units: a physical x of 3840 at scale 2 is passed as 1920.
    gtk_window_move(window, to.x / scale, to.y / scale);
    if (was_maximized) gtk_window_maximize(window);
}

void restore(void* native) {
    GtkWindow* window = as_window(native);
    if (window == nullptr) return;
    std::optional<std::string> stored;
    {
        auto conn = db::open_connection();
        if (!conn) {
            log::warn(kTarget, "Failed to read window placement record: {}", conn.error().message);
            return;
        }
        auto value = db::get_meta(*conn, kMetaKey);
        if (!value) {
            log::warn(kTarget, "Failed to read window placement record: {}", value.error().message);
            return;
        }
        stored = std::move(*value);
    }
    // No record yet, as on a first run, is not an error and is not logged.
    if (!stored) return;
    auto saved = from_text(*stored);
    if (!saved) {
        log::warn(kTarget, "Ignoring unparseable window placement record: {}", saved.error());
        return;
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    std::vector<MonitorInfo> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        monitors.push_back({monitor_name(m), physical(g, gdk_monitor_get_scale_factor(m))});
    }
    // Realizing creates the surface before the window is shown; without one outer_rect returns
    // nothing and the restore would end here.
    gtk_widget_realize(GTK_WIDGET(window));
    auto current = outer_rect(window);
    if (!current) return;
    auto to = resolve_position(*saved, monitors, *current);
    if (!to) return;
    log::info(kTarget, "Re-homing main window onto remembered monitor {} at ({}, {})",
              saved->monitor_name ? fmt::format("Some(\"{}\")", *saved->monitor_name) : std::string("None"), to->x,
              to->y);
    re_home(window, *to);
}

namespace {

// Counts the main window's moves and resizes; a pending save that sees a
// newer count leaves the save to the later one.
std::atomic<std::uint64_t> g_save_generation{0};

// Owned by the signal connection. `last` is the geometry seen most recently, or empty if there was
// no surface to read it from.
struct Autosave {
    GtkWindow* window;
    std::optional<Rect> last;
};

// Owned by one timeout; `generation` is the count at the moment that timeout was set.
struct PendingSave {
    GtkWindow* window;
    std::uint64_t generation;
};

// Each real change sets its own timer, and only the newest one saves. With changes at 0, 300 and
// 600 ms, the timers firing at 800 and 1100 ms find a newer count and do nothing, and the one at
// 1400 ms saves. Returning FALSE lets the event continue to other handlers.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* state = static_cast<Autosave*>(data);
    auto rect = outer_rect(state->window);
    if (!rect) return FALSE;
    // Configure events that repeat the known geometry (the window being
    // mapped where start-up put it, a restack) are not moves or resizes.
    if (state->last == rect) return FALSE;
    state->last = rect;
    const std::uint64_t generation = ++g_save_generation;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kAutosaveDelayMs,
        [](gpointer p) -> gboolean {
            auto* pending = static_cast<PendingSave*>(p);
            if (g_save_generation.load() == pending->generation) save_all(pending->window);
            return G_SOURCE_REMOVE;
        },
        new PendingSave{state->window, generation}, [](gpointer p) { delete static_cast<PendingSave*>(p); });
    return FALSE;
}

}  // namespace

void attach_autosave(void* native) {
    GtkWindow* window = as_window(native);
    if (window == nullptr) return;
    // Realized first so that the starting rectangle can be read; a first configure event that
    // repeats it then triggers no save.
    gtk_widget_realize(GTK_WIDGET(window));
    g_signal_connect_data(
        window, "configure-event", G_CALLBACK(on_configure), new Autosave{window, outer_rect(window)},
        [](gpointer p, GClosure*) { delete static_cast<Autosave*>(p); }, GConnectFlags{});
}

}  // namespace vo::app::window_placement
