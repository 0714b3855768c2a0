#pragma once
// The error of the last failed system call, as the rest of the code carries it.

#include <cerrno>
#include <system_error>

namespace vo::foundation {

// errno as an error code; take it right after the failed call, before a
// cleanup such as close() can overwrite it.
[[nodiscard]] inline std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

}  // namespace vo::foundation
