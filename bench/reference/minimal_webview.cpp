// The reference for the application's idle footprint: the smallest
// one-window GTK + WebKitGTK program, showing one page of the same size class
// as the application's main window, painted the way the application paints
// (on the CPU, no GPU compositing), so the two differ only in what the
// application adds. bench/idle_footprint measures both in one run.
//
//   minimal_webview                    GTK and WebKit probe GL in the main process, as by default
//   minimal_webview --main-without-gl  the application's start-up: GDK's GLX probe and EGL's vendors
//                                      are off while GTK and the web context start, and the
//                                      environment is as given again before the web process starts

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const bool main_without_gl = argc > 1 && std::strcmp(argv[1], "--main-without-gl") == 0;
    if (main_without_gl) {
        setenv("GDK_GL", "disable", 0);
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 0);
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal WebKitGTK");
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 750);
    GtkWidget* view = webkit_web_view_new();
    if (main_without_gl) {
        unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
        unsetenv("GDK_GL");
    }
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><div id=root>Hello</div></body></html>", nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
