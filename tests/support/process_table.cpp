#include "support/process_table.hpp"

#include "foundation/process/proc_stat.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace vo::test {

pid_t live_child_named(std::string_view name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string file = entry.path().filename().string();
        std::uint32_t pid = 0;
        const auto [end, error] = std::from_chars(file.data(), file.data() + file.size(), pid);
        if (error != std::errc{} || end != file.data() + file.size()) continue;
        // A process may end while the table is read: it is then simply not found.
        const auto stat = foundation::process::read_proc_stat(pid);
        if (stat && stat->parent == static_cast<std::uint32_t>(::getpid()) && !stat->has_ended() && stat->name == name)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

bool process_running(pid_t pid) {
    const auto stat = foundation::process::read_proc_stat(static_cast<std::uint32_t>(pid));
    return stat && !stat->has_ended();
}

}  // namespace vo::test
