/*
 * Picks one X window belonging to a process or its descendants and brings it forward.
 * focus_process_window reads DISPLAY and hands over to focus_on_display, which opens its own
 * connection, asks Desktop whether a window manager is running, collects candidates through
 * windows_of and ranks them. The chosen window is activated by a message to the root, or raised
 * and focused directly. Windows can close between any two requests, so a missing reply reads as an
 * empty result. focus_on_display owns the connection; Desktop only borrows it.
 */
#include "session/window_focus.hpp"

#include "foundation/process/proc_stat.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vo::session::window_focus {

namespace {

using model::AppError;
using model::ErrorCode;

std::unexpected<AppError> could_not(std::string why) {
    return std::unexpected(AppError(ErrorCode::InternalError, "Could not focus window: " + why));
}

// xcb_connect returns a connection object even when it fails, and that object must be disconnected
// too, so the error returns in focus_on_display need no clean-up of their own.
struct XcbClose {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbClose>;

template <typename T>
struct ReplyFree {
    void operator()(T* r) const { std::free(r); }
};
template <typename T>
using Reply = std::unique_ptr<T, ReplyFree<T>>;

// Indexes both kAtomNames and Desktop's atoms_, so a new entry goes before AtomCount and its name
// at the same place in the array.
enum Atom : std::size_t {
    NetWmPid,
    NetActiveWindow,
    NetSupported,
    NetSupportingWmCheck,
    NetClientList,
    WmClientMachine,
    WmTransientFor,
    AtomCount
};
constexpr std::array<std::string_view, AtomCount> kAtomNames = {
    "_NET_WM_PID",      "_NET_ACTIVE_WINDOW", "_NET_SUPPORTED",  "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST", "WM_CLIENT_MACHINE",  "WM_TRANSIENT_FOR"};

class Desktop {
public:
    Desktop(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
        // The requests all go out before the first reply is read, so the seven names cost about
        // one round trip instead of seven. A failed reply leaves XCB_ATOM_NONE in its slot.
        std::array<xcb_intern_atom_cookie_t, AtomCount> cookies{};
        for (std::size_t i = 0; i < AtomCount; ++i)
            cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
        for (std::size_t i = 0; i < AtomCount; ++i) {
            Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
            atoms_[i] = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        }
    }

    [[nodiscard]] xcb_atom_t atom(Atom a) const { return atoms_[a]; }
    [[nodiscard]] xcb_window_t root() const { return root_; }
    [[nodiscard]] xcb_connection_t* connection() const { return c_; }

    // The 32-bit values of a property (window ids, atoms, cardinals); none
    // when the window or the property is gone.
    [[nodiscard]] std::vector<std::uint32_t> values(xcb_window_t w, Atom a) const {
        // The length counts 32-bit units, so up to 4096 values come back. A property that does not
        // exist gives a reply with format 0, which the format test turns into an empty list.
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, atoms_[a], XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
        if (!r || r->format != 32) return {};
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        return {v, v + xcb_get_property_value_length(r.get()) / 4};
    }

    [[nodiscard]] std::optional<std::string> text(xcb_window_t w, Atom a) const {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, atoms_[a], XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
        if (!r || r->format != 8) return std::nullopt;
        std::string s(static_cast<const char*>(xcb_get_property_value(r.get())),
                      static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
        while (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    }

    // A window manager that follows the desktop conventions names a window of
    // its own on the root, and that window names itself.
    [[nodiscard]] bool managed() const {
        const auto check = values(root_, NetSupportingWmCheck);
        if (check.size() != 1) return false;
        // A window manager that has gone may leave its property on the root. Its window no longer
        // exists then, so this second read comes back empty and the desktop counts as unmanaged.
        const auto self = values(check[0], NetSupportingWmCheck);
        return self.size() == 1 && self[0] == check[0];
    }

    [[nodiscard]] bool supports(Atom a) const {
        for (auto v : values(root_, NetSupported))
            if (v == atoms_[a]) return true;
        return false;
    }

    [[nodiscard]] std::vector<xcb_window_t> children(xcb_window_t w) const {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
        if (!r) return {};
        const auto* v = xcb_query_tree_children(r.get());
        return {v, v + xcb_query_tree_children_length(r.get())};
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    std::array<xcb_atom_t, AtomCount> atoms_{};
};

std::string host_name() {
    std::array<char, 256> buf{};
    // The last byte of the zeroed buffer is never offered to gethostname, so the text stays
    // terminated even if the name is cut. A failure gives an empty name, which makes windows_of
    // skip its machine check.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
    return buf.data();
}

struct Candidate {
    xcb_window_t window;
    bool viewable;
    bool transient;
};

// The windows of the processes in `pids` that a user would call theirs: not
// pop-ups (override-redirect), and only ones from this machine, whose process
// ids mean something here.
std::vector<Candidate> windows_of(const Desktop& d, const std::set<std::uint32_t>& pids, bool managed) {
    // A managing window manager lists its clients; otherwise the clients are
    // the root's children (or, under a manager that frames them without the
    // conventions, one level below).
    std::vector<xcb_window_t> order;
    if (managed) order = d.values(d.root(), NetClientList);
    if (order.empty()) {
        for (auto top : d.children(d.root())) {
            order.push_back(top);
            for (auto inner : d.children(top)) order.push_back(inner);
        }
    }
    const std::string here = host_name();
    std::vector<Candidate> found;
    for (auto w : order) {
        const auto pid = d.values(w, NetWmPid);
        if (pid.size() != 1 || !pids.contains(pid[0])) continue;
        // Skipped only when both names are known and differ; a window that names no machine is
        // kept.
        if (auto machine = d.text(w, WmClientMachine); machine && !here.empty() && *machine != here) continue;
        Reply<xcb_get_window_attributes_reply_t> attrs(
            xcb_get_window_attributes_reply(d.connection(), xcb_get_window_attributes(d.connection(), w), nullptr));
        if (!attrs || attrs->override_redirect) continue;
        found.push_back({w, attrs->map_state == XCB_MAP_STATE_VIEWABLE, !d.values(w, WmTransientFor).empty()});
    }
    return found;
}

std::string x_error_text(const xcb_generic_error_t& e) {
    switch (e.error_code) {
        case XCB_WINDOW: return "the window closed meanwhile";
        // Match is the server's answer to focusing a window that is not viewable, for instance one
        // unmapped after windows_of looked at it.
        case XCB_MATCH: return "the window cannot take the focus";
        default: return fmt::format("the X server refused the request (error {})", e.error_code);
    }
}

}  // namespace

// Reads /proc once into a parent-to-children map, then walks down from pid. The result holds pid
// itself even if no such process exists or /proc cannot be opened.
std::set<std::uint32_t> process_tree(std::uint32_t pid) {
    std::multimap<std::uint32_t, std::uint32_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto child = static_cast<std::uint32_t>(std::stoul(name));
        if (auto stat = foundation::process::read_proc_stat(child)) children.emplace(stat->parent, child);
    }
    std::set<std::uint32_t> tree{pid};
    std::vector<std::uint32_t> todo{pid};
    while (!todo.empty()) {
        const auto p = todo.back();
        todo.pop_back();
        // A process is queued only when first inserted, so the walk ends even if process ids
        // reused during the scan make the links form a loop.
        for (auto [it, end] = children.equal_range(p); it != end; ++it)
            if (tree.insert(it->second).second) todo.push_back(it->second);
    }
    return tree;
}

std::expected<void, AppError> focus_process_window(std::uint32_t pid) {
    // Under Wayland without X there is no window a program may activate for
    // another; and without any desktop there is nothing to bring forward.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return std::unexpected(AppError(ErrorCode::InternalError, std::string(kUnsupportedDesktop)));
    return focus_on_display(pid, display);
}

std::expected<void, AppError> focus_on_display(std::uint32_t pid, const std::string& display) {
    int screen_number = 0;
    Connection c(xcb_connect(display.c_str(), &screen_number));
    if (xcb_connection_has_error(c.get()) != 0) return could_not(fmt::format("cannot open X display {}", display));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // For ":1.2" the screen number is 2, so the iterator moves on twice; rem counts the screens
    // left and reaches 0 when the number is too high.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return could_not(fmt::format("X display {} has no screen {}", display, screen_number));
    const Desktop d(c.get(), it.data->root);

    const bool managed = d.managed();
    const bool activate = managed && d.supports(NetActiveWindow);
    const auto found = windows_of(d, process_tree(pid), managed);
    // The main window before dialogs; without a window manager to map it, a
    // window out of sight cannot take the focus.
    const Candidate* best = nullptr;
    for (const auto& w : found) {
        if (!activate && !w.viewable) continue;
        // A main window beats a transient one, and among equals a viewable one beats a hidden one;
        // otherwise the earlier stays. With activation, a visible dialog, a hidden main window and
        // a visible main window in that order make best move from the first to the second to the
        // third.
        if (best == nullptr || (best->transient && !w.transient) ||
            (best->transient == w.transient && !best->viewable && w.viewable))
            best = &w;
    }
    if (best == nullptr) return could_not(fmt::format("process {} has no window open on this desktop", pid));

    xcb_void_cookie_t cookie{};
    if (activate) {
        // Source 2: asked for by the user (as a pager or task bar does), so a
        // window manager's focus-stealing rules let it through.
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = best->window;
        ev.type = d.atom(NetActiveWindow);
        ev.data.data32[0] = 2;
        ev.data.data32[1] = XCB_CURRENT_TIME;
        // Sent to the root with the substructure masks so that the window manager receives it. The
        // check only tells that the server accepted the event, not that the window manager acted
        // on it.
        cookie = xcb_send_event_checked(c.get(), 0, d.root(),
                                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                        reinterpret_cast<const char*>(&ev));
    } else {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c.get(), best->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        cookie = xcb_set_input_focus_checked(c.get(), XCB_INPUT_FOCUS_POINTER_ROOT, best->window, XCB_CURRENT_TIME);
    }
    // xcb_request_check sends what is still buffered and waits for the server, so the requests
    // have been handled before the connection closes on return.
    if (Reply<xcb_generic_error_t> error(xcb_request_check(c.get(), cookie)); error)
        return could_not(x_error_text(*error));
    return {};
}

}  // namespace vo::session::window_focus
