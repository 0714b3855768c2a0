// x-type-into TITLE TEXT: gives the keyboard focus to the viewable top-level
// window titled TITLE on $DISPLAY and types TEXT (a path) into its location
// field, then Return, as a user at the keyboard would (XTEST). For dialogs
// that only a person can answer, such as the system's file chooser.
// Exits 0 when the window was found and typed into, 1 otherwise.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

Window find(Display* d, Window w, const char* title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
        const bool same = std::strcmp(name, title) == 0;
        XFree(name);
        XWindowAttributes a{};
        if (same && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && found == 0; ++i) found = find(d, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

// A key for a character the keyboard map lacks (a private X server's map has
// no "é"): a keycode that holds no symbol is given it. The key stays so to the
// end, since a client may read the map again only when it meets the key.
KeyCode spare_key_for(Display* d, KeySym sym) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(d, &low, &high);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
    if (map == nullptr) return 0;
    KeyCode found = 0;
    for (int code = high; code >= low && found == 0; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
        if (empty) found = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (found == 0) return 0;
    XChangeKeyboardMapping(d, found, 1, &sym, 1);
    XSync(d, False);
    usleep(100'000);
    return found;
}

void press(Display* d, KeySym sym, bool control = false) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) code = spare_key_for(d, sym);
    if (code == 0) return;
    // A character on the key's second level needs Shift ("_", upper case).
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    if (control) XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    if (control) XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
    usleep(30'000);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: x-type-into TITLE TEXT\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 2;
    XSetErrorHandler(ignore_errors);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return 2;
    const Window target = find(d, DefaultRootWindow(d), argv[1]);
    if (target == 0) {
        XCloseDisplay(d);
        return 1;
    }
    XRaiseWindow(d, target);
    XSetInputFocus(d, target, RevertToParent, CurrentTime);
    XSync(d, False);
    usleep(200'000);
    // A "/" opens the file chooser's location field; it is given time to come
    // up, then emptied (Ctrl+A selects what is there) before the path goes in.
    // A chooser still loading its first folder rewrites that field when the
    // load ends, and on a loaded machine a path typed straight on lost the
    // letters typed before that.
    press(d, XK_slash);
    usleep(1'000'000);
    press(d, XK_a, true);
    // Latin-1 characters are their own keysyms.
    for (const char* c = argv[2]; *c != '\0'; ++c) press(d, static_cast<KeySym>(static_cast<unsigned char>(*c)));
    usleep(300'000);
    press(d, XK_Return);
    XCloseDisplay(d);
    return 0;
}
