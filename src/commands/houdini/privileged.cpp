/*
 * Judges whether a removal needs root, builds and runs its shell text, and reads the mount table
 * to find what the removal must leave alone. An uninstall asks about rights and mounts first, runs
 * text built with tree_removal() and tree_search() through run_shell(), then asks about mounts
 * again to explain what stayed. Nothing is cached: each mount query reads the table anew, so the
 * answers before and after a run can differ.
 */
#include "commands/houdini/privileged.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace vo::commands::houdini::privileged {

namespace fs = std::filesystem;
namespace process = foundation::process;

namespace {

// The effective group is compared separately because getgroups() need not list it. The call with
// size 0 asks for the count alone; if the second call fails it returns -1, the loop does not run
// and the answer is false.
bool in_own_groups(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

// lstat() judges a link itself, not what it leads to. A path that cannot be examined counts as not
// owned, so removal_needs_rights() then answers true.
bool owned_by_user(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool on_linux() { return model::host_platform() == model::project::Platform::Linux; }

// A mount table's path: spaces, tabs, newlines and backslashes are written
// as a backslash and three octal digits.
std::string unescape_mount_path(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // For "\040" the digits give (0 * 8 + 4) * 8 + 0 = 32, a space. A backslash without three
        // octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                const char c = field[i + k];
                if (c < '0' || c > '7') octal = false;
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Every mount of this process's mount table, in its order (a later mount at
// one path lies over an earlier one).
std::vector<MountPoint> mount_table() {
    auto text = foundation::read_regular_file("/proc/self/mountinfo", foundation::kTextFileBound);
    if (!text) return {};
    std::vector<MountPoint> mounts;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "<id> <parent> <major>:<minor> <root> <mount point> …"
        std::string_view fields[5];
        std::size_t n = 0;
        while (n < 5 && !line.empty()) {
            const auto space = line.find(' ');
            fields[n++] = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        // A line with fewer than five fields, or with a device number that does not parse, is
        // skipped without giving up the rest of the table.
        if (n < 5) continue;
        const auto colon = fields[2].find(':');
        if (colon == std::string_view::npos) continue;
        unsigned major = 0, minor = 0;
        const auto dev = fields[2];
        if (std::from_chars(dev.data(), dev.data() + colon, major).ec != std::errc() ||
            std::from_chars(dev.data() + colon + 1, dev.data() + dev.size(), minor).ec != std::errc())
            continue;
        // The line "36 25 8:1 / /mnt/a\040b rw" becomes the path "/mnt/a b" with makedev(8, 1).
        // Splitting at spaces comes before unescaping, or a space in the path would cut the field
        // short.
        mounts.push_back(MountPoint{fs::path(unescape_mount_path(fields[4])), makedev(major, minor)});
    }
    return mounts;
}

// `folder` as the mount table names it: its parent's links resolved.
fs::path as_mounted(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec) return folder;
    // The last component is left unresolved: if `folder` is itself a link, following it would name
    // the link's target instead.
    const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
    return ec ? absolute : parent / absolute.filename();
}

}  // namespace

bool writable_by_user(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Write and search both: creating or removing an entry needs the two.
    if (st.st_uid == ::geteuid()) return (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    // The first class that fits decides alone, as in the kernel's own check. In a folder of mode
    // 0757, a member of its group who is not its owner gets false, although others may write
    // there.
    if (in_own_groups(st.st_gid)) return (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    return (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

// The installation must be writable for its entries to be deleted, and its parent for its own name
// to be moved or removed. A missing folder also answers true.
bool removal_needs_rights(const fs::path& install) {
    return !owned_by_user(install) || !writable_by_user(install) || !writable_by_user(install.parent_path());
}

std::expected<process::RunResult, std::error_code> run_shell(const std::string& shell_text, Rights rights,
                                                             const process::RunOptions& options) {
    process::Command cmd{.program = "sh", .args = {"-c", shell_text}};
    // The text travels as one argument, so no second layer of quoting is needed on top of what the
    // text already carries.
    if (rights == Rights::Administrator) cmd = {.program = "pkexec", .args = {"/bin/sh", "-c", shell_text}};
    cmd.own_process_group = true;
    return process::run(std::move(cmd), options);
}

// A run ended by a signal has no exit code and is no dismissal. A plain sh also answers 126 for a
// command it finds but cannot execute, so callers check first that the run went through pkexec.
bool prompt_dismissed(const process::RunResult& result) {
    const auto code = result.status.code();
    return code && *code == 126;
}

// Comparing components keeps "/opt/hfs21" from counting as inside "/opt/hfs2", which a text prefix
// would allow. Links and ".." are not resolved here, so both paths must come in the same resolved
// form.
bool path_is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// `word` is pasted in as it stands, so the caller does the quoting. The "--" keeps a name that
// starts with a dash from being read as an option.
std::string tree_removal(std::string_view word) {
    if (!on_linux()) return "rm -rf " + std::string(word);
    return "rm -rf --one-file-system --preserve-root=all -- " + std::string(word);
}

std::string tree_search(std::string_view word) {
    if (!on_linux()) return "find " + std::string(word);
    return "find " + std::string(word) + " -xdev";
}

// A mount at `folder` itself is included; is_mount_point() tells that case apart. An unreadable
// table yields an empty list, the same answer as no mounts.
std::vector<MountPoint> mounts_within(const fs::path& folder) {
    const fs::path at = as_mounted(folder);
    std::vector<MountPoint> inside;
    for (auto& mount : mount_table())
        if (path_is_within(mount.path, at)) inside.push_back(std::move(mount));
    return inside;
}

bool is_mount_point(const fs::path& folder) {
    const fs::path at = as_mounted(folder);
    const auto table = mount_table();
    return std::any_of(table.begin(), table.end(), [&](const MountPoint& mount) { return mount.path == at; });
}

std::vector<MountPoint> same_device_mounts(const fs::path& folder) {
    const fs::path at = as_mounted(folder);
    const auto table = mount_table();
    // The file system that holds the folder: the last of the longest mount
    // points above it.
    const MountPoint* holder = nullptr;
    // With "/" and "/opt" mounted, "/opt/hfs21" is held by "/opt": two components beat one. The >=
    // lets a later mount at the same path win, since it covers the earlier one. A mount at the
    // folder itself is passed over, because what matters is the file system around it.
    for (const auto& mount : table)
        if (path_is_within(at, mount.path) && mount.path != at &&
            (holder == nullptr || std::distance(mount.path.begin(), mount.path.end()) >=
                                      std::distance(holder->path.begin(), holder->path.end())))
            holder = &mount;
    std::vector<MountPoint> same;
    if (holder == nullptr) return same;
    // If "/opt" is device 8:2, a folder bound at "/opt/hfs21/x" with device 8:2 is reported, while
    // a share there with device 0:50 is not, since rm stops at that one by itself.
    for (const auto& mount : table)
        if (mount.path != at && path_is_within(mount.path, at) && mount.device == holder->device) same.push_back(mount);
    return same;
}

// Expects a non-empty list from mounts_within() for the same folder; its paths are then in the
// form that as_mounted() gives, which the comparison relies on.
std::string left_in_place(const fs::path& folder, const std::vector<MountPoint>& mounts) {
    const std::string shown = foundation::utf8::display_path(folder);
    // Mounted at the folder itself, it is the mount, whatever lies inside it.
    const fs::path at = as_mounted(folder);
    if (std::any_of(mounts.begin(), mounts.end(), [&](const MountPoint& mount) { return mount.path == at; }))
        return shown + " was left in place: it is a mount point";
    std::string text = shown + " was left in place: " + foundation::mount_point_inside_error().message() + " at ";
    for (std::size_t i = 0; i < mounts.size(); ++i)
        text += (i > 0 ? ", " : "") + foundation::utf8::display_path(mounts[i].path);
    return text;
}

}  // namespace vo::commands::houdini::privileged
