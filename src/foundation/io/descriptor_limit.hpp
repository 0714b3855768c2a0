#pragma once
// The process's limit on open descriptors.

namespace vo::foundation {

// Raises the soft limit on open descriptors to the hard limit, so that many
// connections or files at once meet a refusal the servers handle rather than
// the low default. Best effort: the limit stays as it was when refused.
void raise_descriptor_limit() noexcept;

}  // namespace vo::foundation
