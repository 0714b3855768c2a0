#include "app/command_line.hpp"

#include "app/window_icon.hpp"
#include "foundation/build_info.hpp"

#include <fmt/format.h>

#include <algorithm>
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

bool has(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
    // The first argument is the program; a link is never an option.
    return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                       [&](const std::string& s) { return s == a || s == b; });
}

// The first argument that reads as an option none of the program's own: a
// typing mistake must not start the application as if nothing was asked.
std::optional<std::string> unknown_option(const std::vector<std::string>& args) {
    if (args.size() >= 2 && args[1] == "--write-icons") return std::nullopt;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // WebKitWebDriver starts the application with --automation.
        if (a.size() > 1 && a.front() == '-' && a != "--automation") return a;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (has(args, "--help", "-h")) {
        fmt::print(out, "{}", kUsage);
        return 0;
    }
    if (has(args, "--version", "-V")) {
        fmt::print(out, "Vostrelle Desktop {}\n", foundation::build_info::version());
        return 0;
    }
    if (auto unknown = unknown_option(args)) {
        fmt::print(err, "vostrelle-desktop: unrecognized option '{}'\n\n{}", *unknown, kUsage);
        return 2;
    }
    if (args.size() >= 2 && args[1] == "--write-icons") {
        if (args.size() != 3 || args[2].empty()) {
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

}  // namespace vo::app
