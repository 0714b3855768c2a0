#pragma once
// Makes a fatal fault of any thread reach the log before the process's default
// report on standard error.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vo::foundation {

// Installs a std::terminate handler that logs "PANIC at {place}: {payload}" at
// error level under "vostrelle_desktop_lib" and then calls the handler that was
// installed before it (the default one prints its report and aborts). Call once,
// first thing at start-up.
void install_panic_logger();

// Ends the process for a broken invariant: logs "PANIC at {file}:{line}: {message}"
// like the handler above, writes the report to standard error and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// The text of a fault's payload: an exception's what(), a thrown string, or
// "<non-string panic payload>".
[[nodiscard]] std::string panic_payload(std::exception_ptr payload);

}  // namespace vo::foundation
