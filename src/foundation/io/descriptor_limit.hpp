#pragma once
// The process's limit on open descriptors, raised for the application and
// given back to every program it starts.

#include <sys/resource.h>

#include <optional>

namespace vo::foundation {

// Raises the soft limit on open descriptors to the hard limit, so that many
// connections or files at once meet a refusal the servers handle rather than
// the low default. Best effort: the limit stays as it was when refused. The
// limit found at the first call is remembered for the children.
void raise_descriptor_limit() noexcept;

// The descriptor limit a child is to start with when it differs from this
// process's own: the soft limit this process was started with (never above
// the hard limit now in force), so a program that still uses select() never
// sees descriptors past 1024 because the application raised its own limit.
// Nothing when the limit was never raised or is as it was.
[[nodiscard]] std::optional<rlimit> descriptor_limit_for_children() noexcept;

}  // namespace vo::foundation
