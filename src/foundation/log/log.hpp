#pragma once
// The application's logger: one call per line, a literal target per module
// ("vostrelle_desktop_lib::db::sync_cache"), the message redacted and its CR
// and LF escaped before it reaches any sink. Until the file logger starts
// (foundation/log_file.hpp), lines go to standard error in the same form:
// "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message".

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vo::foundation::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// True when a line of this level and target would be written anywhere. The
// default level is info; targets beginning with "vostrelle_desktop_lib",
// "quarn_core", "quarn_config" or "quarn_package" log at debug.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// Writes one line; never fails and never throws. Thread-safe.
void write(Level level, std::string_view target, std::string_view message);

// Escapes CR and LF so text from outside cannot start a new log line.
[[nodiscard]] std::string escape_line(std::string_view text);

// The level of lines whose target matches no prefix below.
void set_default_level(Level level);
// Lines whose target begins with `prefix` log at `level`; the longest matching
// prefix wins. Setting a prefix again replaces its level.
void set_target_level(std::string_view prefix, Level level);

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    try {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // Formatting can only fail on memory exhaustion; logging never throws.
    }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    logf(Level::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace vo::foundation::log
