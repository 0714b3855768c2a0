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
// DIR (DIR/32x32/apps/vostrelle-desktop.png and the larger sizes); any other
// option prints the usage to `err` and gives 2. Returns the exit status for
// those, nothing when the application should start (a vostrelle:// link,
// --automation and every argument that is no option go on to it).
[[nodiscard]] std::optional<int> answer_command_line(const std::vector<std::string>& args, std::FILE* out,
                                                     std::FILE* err);

}  // namespace vo::app
