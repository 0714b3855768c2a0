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

// The arguments that read as options none of the program's own.
std::vector<std::string> unknown_options(const std::vector<std::string>& args) {
    std::vector<std::string> unknown;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // WebKitWebDriver starts the application with --automation.
        if (a.size() > 1 && a.front() == '-' && a != "--automation") unknown.push_back(a);
    }
    return unknown;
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

void report_unknown_options(const std::vector<std::string>& args, std::FILE* err) {
    const auto unknown = unknown_options(args);
    if (unknown.empty()) return;
    std::string quoted;
    for (const auto& a : unknown) quoted += (quoted.empty() ? "'" : ", '") + a + "'";
    fmt::print(err, "vostrelle-desktop: ignoring unrecognized option{} {}\n", unknown.size() == 1 ? "" : "s", quoted);
}

}  // namespace vo::app
