#include "commands/launch/headless/run_holds.hpp"

#include "commands/quarn/in_use.hpp"
#include "foundation/text/uuid.hpp"
#include "session/launch_holds.hpp"

#include <algorithm>
#include <utility>

namespace vo::commands::launch::headless {

std::optional<std::string> hold_run(session::LaunchHolds* holds, std::string_view kind, pid_t pid,
                                    std::string_view houdini_package_dir, std::vector<std::string> more) {
    if (holds == nullptr || pid <= 0) return std::nullopt;
    // Read while the child is ours and unreaped, so its pid names no other
    // process yet; one already ended holds nothing.
    const auto key = session::process_key(static_cast<std::uint32_t>(pid));
    if (!key) return std::nullopt;
    auto paths = quarn::paths_named_by_package_dirs(houdini_package_dir);
    for (auto& path : more) {
        if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
    }
    std::string id = std::string(kind) + "-" + foundation::uuid::new_v4();
    holds->record(session::LaunchHold{id, *key, std::move(paths)});
    return id;
}

void release_run(session::LaunchHolds* holds, const std::optional<std::string>& held) {
    if (holds != nullptr && held) holds->release(*held);
}

}  // namespace vo::commands::launch::headless
