// xembed-tray LOG: an XEmbed system tray on $DISPLAY, as i3bar and older
// panels are: it owns _NET_SYSTEM_TRAY_S0, announces itself with MANAGER on
// the root window, and docks each icon that asks (reparents it into its own
// window and tells it XEMBED_EMBEDDED_NOTIFY). Appends to LOG:
//   ready              once it owns the tray selection
//   docked <window>    for each icon it docked
// Runs until killed; exits 3 when another tray holds the selection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

const char* g_log = nullptr;

void log_line(const std::string& line) {
    if (FILE* f = std::fopen(g_log, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// An icon may go away while it is being docked.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: xembed-tray LOG\n");
        return 2;
    }
    g_log = argv[1];
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 2;
    XSetErrorHandler(ignore_errors);
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const Atom selection = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(d, "MANAGER", False);
    const Atom xembed = XInternAtom(d, "_XEMBED", False);
    const Atom orientation = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    if (XGetSelectionOwner(d, selection) != None) return 3;

    const Window tray = XCreateSimpleWindow(d, root, 0, 0, 200, 32, 0, 0, 0);
    const long horizontal = 0;
    XChangeProperty(d, tray, orientation, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&horizontal), 1);
    XMapWindow(d, tray);
    XSetSelectionOwner(d, selection, tray, CurrentTime);
    if (XGetSelectionOwner(d, selection) != tray) return 3;
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(tray);
    XSendEvent(d, root, False, StructureNotifyMask, &announce);
    XFlush(d);
    log_line("ready");

    int x = 0;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != kRequestDock)
            continue;
        const auto icon = static_cast<Window>(e.xclient.data.l[2]);
        XReparentWindow(d, icon, tray, x, 0);
        x += 32;
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = kEmbeddedNotify;
        notify.xclient.data.l[3] = static_cast<long>(tray);
        notify.xclient.data.l[4] = 0;  // XEmbed version
        XSendEvent(d, icon, False, NoEventMask, &notify);
        XMapWindow(d, icon);
        XFlush(d);
        log_line("docked " + std::to_string(icon));
    }
}
