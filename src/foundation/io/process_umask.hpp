#pragma once
// The permission bits the process's umask takes away from new files.

#include <sys/types.h>

#include <optional>

namespace vo::foundation {

// Read from /proc/self/status without changing the umask: setting it to read
// it back would race with every other thread that creates a file meanwhile.
// None when it cannot be read.
[[nodiscard]] std::optional<mode_t> process_umask();

}  // namespace vo::foundation
