// x_fake_wm LOG: the smallest window manager that follows the desktop
// conventions, for tests on a private X server. It announces itself on the
// root window (_NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED with
// _NET_ACTIVE_WINDOW), maps and configures what clients ask for, keeps
// _NET_CLIENT_LIST, and appends one line to LOG per request a test looks at:
//   ready                          once it manages the screen
//   activate <window> <source>     a _NET_ACTIVE_WINDOW request (then mapped,
//                                  raised and focused)
//   iconify <window>               a WM_CHANGE_STATE to iconic (then unmapped)
// Exits 3 when another window manager holds the screen.

#include "xcb_tool.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Points into argv, so it stays valid for the whole run. main sets it before the first log_line
// call, since append_line hands the path straight to fopen.
const char* g_log = nullptr;

void log_line(const std::string& line) { vo::test::xcb_tool::append_line(g_log, line); }

using vo::test::xcb_tool::intern;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x_fake_wm LOG\n");
        return 2;
    }
    g_log = argv[1];
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) return 2;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Redirect turns the map and configure requests of top-level windows into events for this
    // program instead of carrying them out; notify adds the DestroyNotify events that keep the
    // client list current.
    const std::uint32_t root_mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // The X server grants redirect on a root window to one client at a time, so a second window
    // manager gets an error here. The checked call waits for that answer before anything is
    // announced.
    if (xcb_generic_error_t* e =
            xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &root_mask))) {
        std::free(e);
        return 3;
    }
    const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
    const xcb_atom_t supported = intern(c, "_NET_SUPPORTED");
    const xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t client_list = intern(c, "_NET_CLIENT_LIST");
    const xcb_atom_t change_state = intern(c, "WM_CHANGE_STATE");
    const xcb_atom_t wm_state = intern(c, "WM_STATE");

    const xcb_window_t self = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, self, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // The root names this window and the window names itself. A client follows the first and
    // checks the second, which tells a running window manager from a property left behind by one
    // that ended.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, self, check, XCB_ATOM_WINDOW, 32, 1, &self);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, check, XCB_ATOM_WINDOW, 32, 1, &self);
    const xcb_atom_t features[] = {active, check, client_list};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, supported, XCB_ATOM_ATOM, 32, 3, features);
    // Requests wait in xcb's buffer until flushed. Without this a test could read "ready" before
    // the announcement had left the program.
    xcb_flush(c);
    log_line("ready");

    std::vector<xcb_window_t> clients;
    auto publish_clients = [&] {
        // Replaces the whole list, which is in order of first mapping; with no clients left it
        // becomes an empty property.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, client_list, XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(clients.size()), clients.data());
    };
    auto set_state = [&](xcb_window_t w, std::uint32_t state) {
        // WM_STATE holds the state and an icon window, here none. The callers pass 1 for normal
        // and 3 for iconic.
        const std::uint32_t value[] = {state, XCB_NONE};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wm_state, wm_state, 32, 2, value);
    };
    // A null event means the connection is gone, for instance because the test's X server ended;
    // the program then leaves with 0.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        // The top bit marks events sent by another client, as client messages are, so it is masked
        // off before comparing.
        switch (e->response_type & 0x7f) {
            case XCB_MAP_REQUEST: {
                const auto* m = reinterpret_cast<xcb_map_request_event_t*>(e);
                // A window that was unmapped and asks to be mapped again is already listed, and
                // must not appear twice.
                if (std::find(clients.begin(), clients.end(), m->window) == clients.end()) {
                    clients.push_back(m->window);
                    publish_clients();
                }
                set_state(m->window, 1);
                xcb_map_window(c, m->window);
                break;
            }
            case XCB_CONFIGURE_REQUEST: {
                const auto* r = reinterpret_cast<xcb_configure_request_event_t*>(e);
                // The server expects one value per set mask bit, from the lowest bit up, so the
                // order of these tests matters. A request for width and height of 320 by 200 gives
                // {320, 200}.
                std::vector<std::uint32_t> values;
                const std::uint16_t mask = r->value_mask;
                if (mask & XCB_CONFIG_WINDOW_X) values.push_back(static_cast<std::uint32_t>(r->x));
                if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(static_cast<std::uint32_t>(r->y));
                if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(r->width);
                if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(r->height);
                if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values.push_back(r->border_width);
                if (mask & XCB_CONFIG_WINDOW_SIBLING) values.push_back(r->sibling);
                if (mask & XCB_CONFIG_WINDOW_STACK_MODE) values.push_back(r->stack_mode);
                xcb_configure_window(c, r->window, mask, values.data());
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
                if (std::erase(clients, d->window) > 0) publish_clients();
                break;
            }
            case XCB_CLIENT_MESSAGE: {
                const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                if (m->type == active) {
                    // For window 4194305 and source 2 this writes "activate 4194305 2". The line
                    // is written before the focus request goes out, so it is in the log by the
                    // time the window reports focus.
                    log_line("activate " + std::to_string(m->window) + " " + std::to_string(m->data.data32[0]));
                    set_state(m->window, 1);
                    // Mapping comes before focusing because an iconified window is unmapped, and X
                    // refuses the focus to a window that is not viewable.
                    xcb_map_window(c, m->window);
                    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                    xcb_configure_window(c, m->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
                    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, m->window, XCB_CURRENT_TIME);
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &m->window);
                } else if (m->type == change_state && m->data.data32[0] == 3) {
                    log_line("iconify " + std::to_string(m->window));
                    set_state(m->window, 3);
                    xcb_unmap_window(c, m->window);
                }
                break;
            }
            default: break;
        }
        std::free(e);
        // Waiting for an event does not flush, so without this the answers could sit in the buffer
        // while the loop blocks.
        xcb_flush(c);
    }
    return 0;
}
