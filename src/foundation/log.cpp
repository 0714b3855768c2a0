/*
 * Prints log lines to standard error, without a time stamp. write() does not check the level
 * itself; logf asks enabled() first, which passes Error, Warn and Info for every target.
 */
#include "foundation/log.hpp"

#include <cstdio>

namespace vo::foundation::log {

// Until the file logger is started, lines go to standard error.
bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
    // Indexed by the level's value, so the order must match Level: Warn is 1 and prints WARN.
    static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::fprintf(stderr, "[%.*s][%s] %.*s\n", static_cast<int>(target.size()), target.data(),
                 kNames[static_cast<int>(level)], static_cast<int>(message.size()), message.data());
}

std::string escape_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace vo::foundation::log
