#pragma once
// Version texts of Houdini builds: reading them from names and metadata, and
// matching a requested version against the installed builds. Pure functions.

#include "commands/houdini/installation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::commands::houdini::version {

// The numeric parts of a dotted version, in order: "21.0.x" gives {21, 0};
// parts that are not an unsigned 64-bit number (an optional "+" allowed) are
// skipped. Keys compare lexicographically, a prefix being smaller.
[[nodiscard]] std::vector<std::uint64_t> version_sort_key(std::string_view text);

// (version, build) of the first run of digits and dots in `text`, outer dots
// stripped: "Houdini FX 21.0.440.app" gives ("21.0.440", "440"), "20.5" gives
// ("20.5", "5"); nothing when the text holds no digit or dot.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_version_build(std::string_view text);

// The name's version when it extends the metadata's ("21.0.440" over "21.0"),
// else the metadata's; whichever one is present.
[[nodiscard]] std::optional<std::string> choose_version(const std::optional<std::string>& from_name,
                                                        const std::optional<std::string>& from_metadata);

// The first valid record with exactly `requested`; else the newest valid one
// whose version starts with `requested` and a dot (the last of equals).
[[nodiscard]] const HoudiniInstallation* find_matching_installation(const std::vector<HoudiniInstallation>& list,
                                                                    std::string_view requested);

// The distinct major versions of the valid records, ascending, in decimal.
[[nodiscard]] std::vector<std::string> installed_majors(const std::vector<HoudiniInstallation>& list);

}  // namespace vo::commands::houdini::version
