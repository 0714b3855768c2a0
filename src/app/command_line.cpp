#include "app/command_line.hpp"

#include "app/window_icon.hpp"
#include "foundation/build_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace vo::app {

namespace {

constexpr std::string_view kUsage =
    "Usage: vostrelle-desktop [vostrelle://LINK]\n"
    "\n"
    "Projects and packages for Houdini. Starts Vostrelle Desktop, or brings the\n"
    "running one to the front. A vostrelle:// link (the desktop passes sign-in\n"
    "links this way) goes to the running application.\n"
    "\n"
    "Options:\n"
    "  -h, --help      print this help and exit\n"
    "  -V, --version   print the version and exit\n";

// GTK's and GDK's own options, which gtk_init takes out of the list: those
// with a value take it as "--opt=value" or as the next argument.
constexpr std::array<std::string_view, 8> kGtkOptionsWithValue = {
    "--display", "--class", "--name", "--gtk-module", "--gdk-debug", "--gdk-no-debug", "--gtk-debug", "--gtk-no-debug",
};
constexpr std::array<std::string_view, 2> kGtkFlags = {"--g-fatal-warnings", "--sync"};

bool has(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
    // The first argument is the program; a link is never an option.
    return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                       [&](const std::string& s) { return s == a || s == b; });
}

// The name of a GTK option that takes a value when `arg` is one, alone
// ("--display") or with its value ("--display=:1").
std::optional<std::string_view> gtk_option_with_value(std::string_view arg, bool& value_attached) {
    for (const auto name : kGtkOptionsWithValue) {
        if (arg == name) {
            value_attached = false;
            return name;
        }
        if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
            value_attached = true;
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> unknown_options(const std::vector<std::string>& args) {
    std::vector<std::string> unknown;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool attached = false;
        if (gtk_option_with_value(a, attached)) {
            if (!attached) ++i;  // its value
            continue;
        }
        if (std::ranges::find(kGtkFlags, a) != kGtkFlags.end()) continue;
        // WebKitWebDriver starts the application with --automation.
        if (a.size() > 1 && a.front() == '-' && a != "--automation") unknown.push_back(a);
    }
    return unknown;
}

std::optional<std::string> display_option(const std::vector<std::string>& args) {
    std::optional<std::string> display;
    for (std::size_t i = 1; i < args.size(); ++i) {
        bool attached = false;
        const auto name = gtk_option_with_value(args[i], attached);
        if (!name) continue;
        std::optional<std::string> value;
        if (attached) value = args[i].substr(name->size() + 1);
        else if (i + 1 < args.size()) value = args[++i];
        if (*name == "--display" && value) display = std::move(value);
    }
    return display;
}

void apply_display_option(const std::vector<std::string>& args) {
    if (auto display = display_option(args); display && !display->empty()) ::setenv("DISPLAY", display->c_str(), 1);
}

std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (has(args, "--help", "-h")) {
        fmt::print(out, "{}", kUsage);
        return 0;
    }
    if (has(args, "--version", "-V")) {
        fmt::print(out, "Vostrelle Desktop {}\n", foundation::build_info::version());
        return 0;
    }
    if (const auto at = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--write-icons");
        at != args.end()) {
        // The install script's call, answered here whatever else the list
        // holds: only "--write-icons DIR" itself is a valid one.
        if (args.size() != 3 || at != args.begin() + 1 || args[2].empty()) {
            fmt::print(err, "usage: vostrelle-desktop --write-icons DIR\n");
            return 2;
        }
        if (auto written = write_icon_theme(args[2]); !written) {
            fmt::print(err, "Could not write the icons: {}\n", written.error());
            return 1;
        }
        return 0;
    }
    return std::nullopt;
}

void report_unknown_options(const std::vector<std::string>& args, std::FILE* err) {
    const auto unknown = unknown_options(args);
    if (unknown.empty()) return;
    std::string quoted;
    for (const auto& a : unknown) quoted += (quoted.empty() ? "'" : ", '") + a + "'";
    fmt::print(err, "vostrelle-desktop: ignoring unrecognized option{} {}\n", unknown.size() == 1 ? "" : "s", quoted);
}

}  // namespace vo::app
