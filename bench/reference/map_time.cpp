// Starts a program and reports when its window of a given title is mapped, as
// the X server's own MapNotify event tells it: no polling between the two.
//
//   map_time TITLE OUT_FILE PROGRAM [ARGS...]
//
// Writes "<program pid> <milliseconds from start to map>" to OUT_FILE once the
// window maps, then waits for the program and exits with its status; a
// SIGTERM is passed on to it. Exits 3 when no such window maps within 60 s.

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

// A window may be gone by the time its name is asked for.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool titled(Display* display, Window window, const char* title) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
    const bool same = std::strcmp(name, title) == 0;
    XFree(name);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: map_time TITLE OUT_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    const char* title = argv[1];
    const char* out_file = argv[2];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "map_time: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    // Without a window manager every top-level window is a child of the root.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ConnectionNumber(display));
        ::execvp(argv[3], argv + 3);
        std::perror("map_time: exec");
        ::_exit(127);
    }
    g_child = child;
    ::signal(SIGTERM, pass_on);
    ::signal(SIGINT, pass_on);

    bool mapped = false;
    const auto deadline = start + std::chrono::seconds(60);
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(display), &fds);
            timeval wait{0, 100'000};
            ::select(ConnectionNumber(display) + 1, &fds, nullptr, nullptr, &wait);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        const auto seen = std::chrono::steady_clock::now();
        if (event.type != MapNotify || !titled(display, event.xmap.window, title)) continue;
        const auto ms = std::chrono::duration<double, std::milli>(seen - start).count();
        if (FILE* f = std::fopen(out_file, "w")) {
            std::fprintf(f, "%d %.1f\n", static_cast<int>(child), ms);
            std::fclose(f);
        }
        mapped = true;
    }
    XCloseDisplay(display);
    if (!mapped) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        return 3;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
