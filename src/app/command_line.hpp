#pragma once
// The options answered before the application starts: they print or write
// what they are asked for and end the process without touching the home.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vo::app {

// "--help"/"-h" prints the usage and "--version"/"-V" the version to `out`;
// "--write-icons DIR" writes the application's icon into the icon theme folder
// DIR (DIR/32x32/apps/vostrelle-desktop.png and the larger sizes). Each is
// answered wherever it stands in the list. Returns the exit status for those,
// nothing for every other argument list: it goes to the running instance when
// there is one, whatever it holds, and otherwise starts the application.
[[nodiscard]] std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out,
                                                     std::FILE* err);

// The arguments that read as options neither the program's own nor GTK's
// (which GTK takes itself, with their values: "--display :1", "--class=X").
[[nodiscard]] std::vector<std::string> unknown_options(const std::vector<std::string>& args);

// Says in one line on `err` which arguments read as options the program does
// not know; it starts all the same. Nothing when there are none.
void report_unknown_options(const std::vector<std::string>& args, std::FILE* err);

// The X display that GTK's "--display" asks for (the last one given), if any.
[[nodiscard]] std::optional<std::string> display_option(const std::vector<std::string>& args);

// Puts the display that "--display" asks for into DISPLAY, so that the web
// processes WebKit starts open the display the window is on (they read only
// the environment). Call before any thread starts.
void apply_display_option(const std::vector<std::string>& args);

}  // namespace vo::app
