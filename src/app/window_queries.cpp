/*
 * Answers read-only questions about the application and its windows as JSON replies. The command's
 * prefix selects the group: application queries need no window, while window queries first resolve
 * a label to a GtkWindow and then read its GTK and GDK state. An empty result means the command is
 * not handled here and is kept apart from a failed reply, which carries its error as JSON text.
 * Sizes and positions are multiplied by the widget's scale factor before they are returned.
 */
#include "app/window_queries.hpp"

#include "app/identity.hpp"
#include "foundation/build_info.hpp"
#include "foundation/json/json_text.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace vo::app::window_queries {

namespace {

constexpr std::string_view kWindowPrefix = "plugin:window|";
constexpr std::string_view kAppPrefix = "plugin:app|";

ipc::Reply ok(const nlohmann::json& value) { return ipc::Reply{true, foundation::json::to_text(value)}; }

std::optional<ipc::Reply> app_query(std::string_view command) {
    if (command == "version") return ok(std::string(foundation::build_info::version()));
    if (command == "name") return ok(std::string(config::kProductName));
    if (command == "identifier") return ok(std::string(config::kIdentifier));
    if (command == "supports_multiple_windows") return ok(true);
    return std::nullopt;
}

// A window of 800x600 at scale 2 is reported as 1600x1200; a negative size is reported as 0.
nlohmann::json size_of(int width, int height, int scale) {
    return {{"width", std::max(width, 0) * scale}, {"height", std::max(height, 0) * scale}};
}

// Not clamped like a size, because a window left of or above the desktop's origin has negative
// coordinates.
nlohmann::json position_of(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

std::optional<nlohmann::json> window_query(std::string_view command, GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* surface = gtk_widget_get_window(widget);
    // Without a surface no flag is set, so such a window is reported as neither minimised nor
    // fullscreen.
    const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
    const int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    if (command == "title") {
        const char* title = gtk_window_get_title(window);
        return std::string(title ? title : "");
    }
    // gboolean is an int; the comparison makes the JSON value true or false instead of a number.
    if (command == "is_visible") return gtk_widget_get_visible(widget) != FALSE;
    if (command == "is_focused") return gtk_window_is_active(window) != FALSE;
    if (command == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (command == "is_maximized") return gtk_window_is_maximized(window) != FALSE;
    if (command == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (command == "is_decorated") return gtk_window_get_decorated(window) != FALSE;
    if (command == "is_resizable") return gtk_window_get_resizable(window) != FALSE;
    if (command == "is_closable") return gtk_window_get_deletable(window) != FALSE;
    if (command == "scale_factor") return scale;
    if (command == "inner_size") {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return size_of(w, h, scale);
    }
    if (command == "inner_position" || command == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        // The origin of the surface replaces the position of the frame. Before there is a surface,
        // both commands give the same answer.
        if (command == "inner_position" && surface != nullptr) gdk_window_get_origin(surface, &x, &y);
        return position_of(x, y, scale);
    }
    if (command == "outer_size") {
        // There are no frame extents to read without a surface, so the size without decorations
        // stands in.
        if (surface == nullptr) {
            int w = 0, h = 0;
            gtk_window_get_size(window, &w, &h);
            return size_of(w, h, scale);
        }
        GdkRectangle frame{};
        gdk_window_get_frame_extents(surface, &frame);
        return size_of(frame.width, frame.height, scale);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ipc::Reply> answer(std::string_view cmd, const foundation::json::Value* args, std::string_view caller,
                                 const std::function<void*(std::string_view)>& window_of) {
    // A command with the application prefix ends here, known or not; its label argument is not
    // looked at.
    if (cmd.starts_with(kAppPrefix)) return app_query(cmd.substr(kAppPrefix.size()));
    if (!cmd.starts_with(kWindowPrefix)) return std::nullopt;
    const std::string_view command = cmd.substr(kWindowPrefix.size());
    // Handled before the label is resolved, as it concerns no single window. The labels are listed
    // without asking window_of whether each has a window.
    if (command == "get_all_windows") {
        nlohmann::json labels = nlohmann::json::array();
        for (const auto& w : config::windows()) labels.push_back(std::string(w.label));
        return ok(labels);
    }
    // Missing arguments, a missing label and a null label all mean the calling window; a label of
    // another type, such as a number, is refused.
    const auto* named = args && args->is_object() ? args->find("label") : nullptr;
    if (named != nullptr && !named->is_null() && !named->is_string())
        return ipc::Reply{false,
                          "\"invalid args `label` for command `" + std::string(command) + "`: expected a string\""};
    const std::string label = named != nullptr && named->is_string() ? named->as_string() : std::string(caller);
    // The window is looked up before the command name is checked, so an unknown command for an
    // unknown label gets this error and not an empty result.
    void* native = window_of(label);
    if (native == nullptr) {
        // Only a window of this application is ever named; its label is echoed as text.
        return ipc::Reply{false, foundation::json::to_text(nlohmann::json("window not found"))};
    }
    auto value = window_query(command, GTK_WINDOW(native));
    if (!value) return std::nullopt;
    return ok(*value);
}

}  // namespace vo::app::window_queries
