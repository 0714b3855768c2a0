/*
 * Gives both watcher loops the guards and actions they need to move files between the workspace
 * and the session's copy. A caller passes its target through ensure_parent_inside first and only
 * then writes with copy_over or run_hotl, which take no root to check against. Failures come back
 * as finished text for the caller to log, so nothing here keeps state.
 */
#include "session/watcher/common.hpp"

#include "foundation/io/file_write.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"

#include <system_error>

namespace vo::session::watcher {

namespace fs = std::filesystem;

// Works on the spelling of the paths alone, so it also answers for files already deleted. With
// root /ws, /ws/a/../b gives b, while /ws itself gives "." and /ws2/f gives ../ws2/f, and both are
// refused.
std::optional<fs::path> relative_inside(const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel;
}

std::expected<void, std::string> ensure_parent_inside(const fs::path& root, const fs::path& target) {
    const fs::path parent = target.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("mkdir for " + parent.string() + ": " + ec.message());
    // Both sides are resolved, because a root that is itself reached through a link would not
    // match its resolved parent.
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return std::unexpected("resolve " + root.string() + ": " + ec.message());
    const fs::path real_parent = fs::weakly_canonical(parent, ec);
    if (ec) return std::unexpected("resolve " + parent.string() + ": " + ec.message());
    const fs::path rel = real_parent.lexically_relative(real_root);
    // A parent equal to the root gives "." and passes, so files directly in the root can be
    // written.
    if (rel.empty() || *rel.begin() == "..")
        return std::unexpected("refusing to write " + target.string() + ": it resolves outside " + root.string());
    // The target itself must not be a link either: copying over it would
    // write wherever it points.
    if (fs::is_symlink(fs::symlink_status(target, ec)))
        return std::unexpected("refusing to write " + target.string() + ": it is a symbolic link");
    return {};
}

std::expected<void, std::string> copy_over(const fs::path& source, const fs::path& dest) {
    // Written in place, as Houdini and the developer's tools expect of a file
    // they watch: never through a link at the name, never waiting on a FIFO.
    if (auto copied = foundation::copy_file_over(source, dest); !copied)
        return std::unexpected("copy " + source.string() + " -> " + dest.string() + ": " + copied.error().message());
    return {};
}

std::expected<void, std::string> run_hotl(const fs::path& hotl, std::string_view flag, const fs::path& a,
                                          const fs::path& b, std::stop_token stop) {
    namespace process = foundation::process;
    process::Command cmd{.program = hotl.string(), .args = {std::string(flag), a.string(), b.string()}};
    auto r = process::run(std::move(cmd), {.stop = stop});
    if (!r) return std::unexpected("spawn hotl " + hotl.string() + ": " + r.error().message());
    if (!r->status.success()) {
        // The tool's stderr may hold any bytes, so it is turned into valid text before it joins
        // the message.
        const std::string err = foundation::utf8::from_lossy(r->err);
        return std::unexpected("hotl " + std::string(flag) + " " + a.string() + " " + b.string() +
                               " failed: " + std::string(foundation::text::trim_unicode(err)));
    }
    return {};
}

}  // namespace vo::session::watcher
