// x-close-window TITLE: asks every window titled TITLE on $DISPLAY to close,
// as a window manager's close button does (WM_DELETE_WINDOW); an XEmbed
// client (a tray icon) is left alone, as a window manager leaves it.
// Exits 0 when at least one window was asked, 1 otherwise.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace {

// Windows come and go while the tree is walked; an error about one that just
// went away is not a failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// An XEmbed client (a tray icon, docked or not) is never a window manager's
// to close, whatever its title.
bool xembed_client(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(d, w, XInternAtom(d, "_XEMBED_INFO", False), 0, 2, False, AnyPropertyType,
                                        &type, &format, &items, &after, &data) == Success &&
                     type != None;
    if (data) XFree(data);
    return has;
}

int ask(Display* d, Window w, const char* title, Atom protocols, Atom del) {
    int asked = 0;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
        if (std::strcmp(name, title) == 0 && !xembed_client(d, w)) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(del);
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &e);
            asked = 1;
        }
        XFree(name);
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) asked += ask(d, children[i], title, protocols, del);
        if (children) XFree(children);
    }
    return asked;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x-close-window TITLE\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 2;
    XSetErrorHandler(ignore_errors);
    const int asked = ask(d, DefaultRootWindow(d), argv[1], XInternAtom(d, "WM_PROTOCOLS", False),
                          XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSync(d, False);
    XCloseDisplay(d);
    return asked > 0 ? 0 : 1;
}
