/*
 * Turns file system paths into text for messages and into '/'-joined relative names.
 */
#include "quarn/package/path_util.hpp"

#include "foundation/text/utf8.hpp"

namespace quarn::package::path_util {

std::string display(const std::filesystem::path& path) { return vo::foundation::utf8::display_path(path); }

std::string relative_path_to_forward_slash(const std::filesystem::path& path) {
    std::string out;
    for (const auto& part : path) {
        const auto& name = part.native();
        // Parent steps are dropped, not resolved: "a/../b/" gives "a/b". A trailing separator
        // yields an empty part, skipped here too.
        if (name.empty() || name == "/" || name == "." || name == "..") continue;
        if (!out.empty()) out += '/';
        out += vo::foundation::utf8::from_lossy(name);
    }
    return out;
}

}  // namespace quarn::package::path_util
