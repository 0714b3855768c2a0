#include "app/cpu_painting.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace vo::app {
namespace {

struct GlSwitch {
    // Set by us, to be removed again.
    const char* name;
    const char* value;
    // Any of these already set means the user chose how this process finds
    // its GL: the switch is left alone.
    std::array<const char*, 2> chosen_by_user;
    bool set = false;
};

// GDK_GL=disable stops GDK's GLX probe at display open. An empty vendor list
// leaves libglvnd's EGL without a driver: WebKit's probe of the display then
// finds no EGL platform and paints through shared memory, as it does for a
// page painted on the CPU anyway.
std::array<GlSwitch, 2> g_gl_switches{{
    {"GDK_GL", "disable", {"GDK_GL", nullptr}, false},
    {"__EGL_VENDOR_LIBRARY_FILENAMES", "", {"__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS"}, false},
}};

bool user_chose_gl(const GlSwitch& s) {
    for (const char* name : s.chosen_by_user)
        if (name != nullptr && std::getenv(name) != nullptr) return true;
    return false;
}

}  // namespace

void leave_gl_out_of_main_process(bool automation) {
    if (automation) return;
    for (auto& s : g_gl_switches) {
        if (s.set || user_chose_gl(s)) continue;
        s.set = ::setenv(s.name, s.value, 0) == 0;
    }
}

void restore_child_environment() {
    // Last set, first removed: setenv appended each at the end of the
    // environment, so removing them moves no other entry under a thread
    // that reads it meanwhile.
    for (auto it = g_gl_switches.rbegin(); it != g_gl_switches.rend(); ++it) {
        if (!it->set) continue;
        ::unsetenv(it->name);
        it->set = false;
    }
}

}  // namespace vo::app
