// Opens the shell's windows in this process (DISPLAY must be set), exercises
// them the way a user would and prints what it saw as one JSON object.

#include "app/shell.hpp"
#include "ipc/catalogue.hpp"
#include "ipc/dispatch.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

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
    if (!gtk_init_check(&argc, &argv)) return 2;
    vo::ipc::ManagedState state;
    Shell shell(Shell::Options{});
    vo::ipc::Dispatcher dispatcher(vo::ipc::commands(), vo::ipc::Context{&shell, &state},
                                   [](std::function<void()> f) { f(); });
    shell.open_windows(dispatcher);
    pump(std::chrono::milliseconds(300));

    nlohmann::json out;
    for (const char* label : {"main", "cropper", "logs"}) {
        auto* w = GTK_WINDOW(shell.native_window(label));
        int width = 0, height = 0;
        gtk_window_get_default_size(w, &width, &height);
        out[label] = {{"title", gtk_window_get_title(w)},
                      {"visible", shell.window_visible(label)},
                      {"size", {width, height}},
                      {"skipTaskbar", gtk_window_get_skip_taskbar_hint(w) == TRUE}};
    }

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
