// x_pid_window OUT [--below]: a program with one top-level window on $DISPLAY
// that carries its process id in _NET_WM_PID, as a Houdini's main window
// does. Once the window is shown it writes "window <id>" to OUT; each time
// the window gets the input focus it appends "focus". With --below the window
// belongs to a child process this program starts (as when Houdini runs under
// a wrapper), and "pid <child>" comes first. Runs until killed; the child
// goes with its parent.

#include "xcb_tool.hpp"

#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vo::test::xcb_tool::append_line;
using vo::test::xcb_tool::intern;

int show_window(const char* out) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c) != 0) return 2;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 320, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    const char title[] = "x_pid_window";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
    xcb_map_window(c, w);
    xcb_flush(c);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        const auto type = e->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY) append_line(out, "window " + std::to_string(w));
        if (type == XCB_FOCUS_IN) append_line(out, "focus");
        std::free(e);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x_pid_window OUT [--below]\n");
        return 2;
    }
    if (argc > 2 && std::strcmp(argv[2], "--below") == 0) {
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) return 0;
            return show_window(argv[1]);
        }
        append_line(argv[1], "pid " + std::to_string(child));
        int status = 0;
        ::waitpid(child, &status, 0);
        return 0;
    }
    return show_window(argv[1]);
}
