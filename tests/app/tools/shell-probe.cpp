// Opens the shell's windows in this process (DISPLAY must be set), exercises
// them the way a user would and prints what it saw as one JSON object.

#include "app/cpu_painting.hpp"
#include "app/shell.hpp"
#include "app/webview_events.hpp"
#include "app/window_state.hpp"
#include "commands/settings/memory_flags.hpp"
#include "foundation/io/app_dirs.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/dispatch.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

using namespace vo::app;

namespace {

void pump(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(10'000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As the application starts: no GL in the main process, yet the page reaches the screen.
    leave_gl_out_of_main_process(false);
    if (!gtk_init_check(&argc, &argv)) return 2;
    vo::ipc::ManagedState state;
    // The page hands the window its kept minimize-to-tray choice as it starts.
    state.manage(std::make_shared<vo::commands::settings::MinimizeToTrayFlag>());
    Shell shell(Shell::Options{});
    vo::ipc::Dispatcher dispatcher(vo::ipc::commands(), vo::ipc::Context{&shell, &state},
                                   [](std::function<void()> f) { f(); });
    // An event that no page can take is reported as not delivered.
    WebviewEventSink sink(shell);
    std::optional<bool> before_windows;
    sink.deliver_reported("probe-event", "null", [&](auto sent) { before_windows = sent.has_value(); });
    pump(std::chrono::milliseconds(50));
    // The main window is on screen before any page exists; the hidden ones wait.
    const auto mapped_without_page = [&](const char* label) {
        auto* w = GTK_WIDGET(shell.native_window(label));
        return gtk_widget_get_mapped(w) == TRUE && gtk_bin_get_child(GTK_BIN(w)) == nullptr;
    };
    nlohmann::json out;
    out["mappedBeforePages"] = {{"main", mapped_without_page("main")}, {"logs", mapped_without_page("logs")}};

    shell.open_windows(dispatcher);
    pump(std::chrono::milliseconds(300));

    // Outside automation the pages paint on the CPU.
    auto* main_view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(shell.native_window("main"))));
    out["mainPaintsOnTheCpu"] = main_view != nullptr && webkit_settings_get_hardware_acceleration_policy(
                                                            webkit_web_view_get_settings(main_view)) ==
                                                            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    // The main window's page takes it once it has loaded.
    std::optional<bool> to_the_page;
    sink.deliver_reported("probe-event", "null", [&](auto sent) { to_the_page = sent.has_value(); });
    for (int i = 0; i < 100 && !to_the_page; ++i) pump(std::chrono::milliseconds(100));
    out["eventTaken"] = {{"beforeWindows", before_windows ? nlohmann::json(*before_windows) : nlohmann::json()},
                         {"byThePage", to_the_page ? nlohmann::json(*to_the_page) : nlohmann::json()}};
    // Painted on the CPU, the page reaches the screen: its text and controls
    // give the window many colours, an unpainted one has its background's.
    // A loaded machine paints later, so the window is looked at until it shows
    // the page or ten seconds have passed.
    auto window_colours = [&] {
        std::set<std::uint32_t> colours;
        if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(shell.native_window("main"))),
                                                         0, 0, 500, 750)) {
            const guchar* pixels = gdk_pixbuf_get_pixels(shot);
            const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
            for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
                for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
                    const guchar* p = pixels + y * stride + x * channels;
                    colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
                }
            g_object_unref(shot);
        }
        return colours;
    };
    std::set<std::uint32_t> colours;
    for (int i = 0; i < 100 && colours.size() < 8; ++i) {
        pump(std::chrono::milliseconds(100));
        colours = window_colours();
    }
    out["mainColours"] = colours.size();
    for (const char* label : {"main", "cropper", "logs"}) {
        auto* w = GTK_WINDOW(shell.native_window(label));
        int width = 0, height = 0;
        gtk_window_get_default_size(w, &width, &height);
        out[label] = {{"title", gtk_window_get_title(w)},
                      {"visible", shell.window_visible(label)},
                      {"size", {width, height}},
                      {"skipTaskbar", gtk_window_get_skip_taskbar_hint(w) == TRUE}};
        // Every window carries the application's icon, one image at several sizes.
        GList* icons = gtk_window_get_icon_list(w);
        nlohmann::json sizes = nlohmann::json::array();
        for (GList* i = icons; i != nullptr; i = i->next) {
            auto* icon = GDK_PIXBUF(i->data);
            sizes.push_back({gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)});
        }
        g_list_free(icons);
        out["icons"][label] = sizes;
    }

    // The window-state plug-in: the full rectangle is saved, and a remembered
    // one that lies off every monitor comes back onto the screen at its size.
    auto* main_window = GTK_WINDOW(shell.native_window("main"));
    gtk_window_resize(main_window, 640, 600);
    gtk_window_move(main_window, 40, 30);
    // The X server answers in its own time: wait until the window has taken
    // its new size (ten seconds at most).
    for (int i = 0; i < 100; ++i) {
        pump(std::chrono::milliseconds(100));
        int width = 0, height = 0;
        gtk_window_get_size(main_window, &width, &height);
        if (width == 640 && height == 600) break;
    }
    const auto saved_failure = window_state::save(main_window, "main");
    const auto file = window_state::state_file().value();
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
        std::fclose(f);
    }
    const auto states = window_state::read_states(text);
    out["stateSaved"] = !saved_failure && states.size() == 1 && states[0].first == "main";
    if (out["stateSaved"]) {
        const auto& s = states[0].second;
        out["savedRect"] = {s.x, s.y, s.width, s.height};
    }
    window_state::WindowState far{700, 650, 5000, 4000, 5000, 4000, false, true, true, false};
    (void)vo::foundation::paths::write_atomic(file, window_state::with_state(text, "main", far));
    window_state::restore(main_window, "main");
    // Again in the X server's own time: until the window has its remembered
    // size (ten seconds at most), then the place it was given.
    int rx = 0, ry = 0, rw = 0, rh = 0;
    for (int i = 0; i < 100; ++i) {
        pump(std::chrono::milliseconds(100));
        gtk_window_get_size(main_window, &rw, &rh);
        if (rw == 700 && rh == 650) break;
    }
    pump(std::chrono::milliseconds(100));
    gtk_window_get_position(main_window, &rx, &ry);
    gtk_window_get_size(main_window, &rw, &rh);
    out["restoredRect"] = {rx, ry, rw, rh};

    // Closing the logs window hides it; it can be shown again.
    shell.show_window("logs");
    pump(std::chrono::milliseconds(200));
    out["logsShown"] = shell.window_visible("logs");
    gtk_window_close(GTK_WINDOW(shell.native_window("logs")));
    pump(std::chrono::milliseconds(200));
    out["logsAfterClose"] = {{"visible", shell.window_visible("logs")},
                             {"exists", shell.native_window("logs") != nullptr}};
    shell.show_window("logs");
    pump(std::chrono::milliseconds(200));
    out["logsReshown"] = shell.window_visible("logs");

    // Closing the main window ends the loop with status 0.
    bool exit_handler_ran = false;
    shell.set_exit_handler([&] { exit_handler_ran = true; });
    g_timeout_add(
        100,
        [](gpointer w) -> gboolean {
            gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
        },
        shell.native_window("main"));
    out["runStatus"] = shell.run();
    out["exitHandlerRan"] = exit_handler_ran;
    std::puts(out.dump().c_str());
    return 0;
}
