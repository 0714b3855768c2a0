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
// DIR (DIR/32x32/apps/vostrelle-desktop.png and the larger sizes). Returns the
// exit status for those, nothing for every other argument list: it goes to
// the running instance when there is one, whatever it holds, and otherwise
// starts the application.
[[nodiscard]] std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out,
                                                     std::FILE* err);

// Says in one line on `err` which arguments read as options the program does
// not know; it starts all the same. Nothing when there are none.
void report_unknown_options(const std::vector<std::string>& args, std::FILE* err);

}  // namespace vo::app
