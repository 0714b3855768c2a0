// sni-watcher READY: holds the name org.kde.StatusNotifierWatcher on the
// session bus ($DBUS_SESSION_BUS_ADDRESS), as a desktop's tray host does, and
// writes READY once it holds it. Runs until killed; exits 3 if the name is
// lost or cannot be had.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

void acquired(GDBusConnection*, const gchar*, gpointer ready) {
    if (FILE* f = std::fopen(static_cast<const char*>(ready), "w")) std::fclose(f);
}

void lost(GDBusConnection*, const gchar*, gpointer) { std::exit(3); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sni-watcher READY\n");
        return 2;
    }
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, acquired,
                   lost, argv[1], nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
