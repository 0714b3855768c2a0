#pragma once
// The application's logger: one call per line, a literal target per module
// ("vostrelle_desktop_lib::db::sync_cache"), the message redacted before it
// reaches any sink.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vo::foundation::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// True when a line of this level and target would be written anywhere.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// Writes one line; never fails and never throws.
void write(Level level, std::string_view target, std::string_view message);

// Escapes CR and LF so text from outside cannot start a new log line.
[[nodiscard]] std::string escape_line(std::string_view text);

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Error, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Warn, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Info, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Debug, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { logf(Level::Trace, target, f, std::forward<Args>(a)...); }

}  // namespace vo::foundation::log
