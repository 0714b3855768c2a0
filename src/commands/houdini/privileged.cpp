#include "commands/houdini/privileged.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vo::commands::houdini::privileged {

namespace fs = std::filesystem;
namespace process = foundation::process;

namespace {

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

bool owned_by_user(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

bool writable_by_user(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Write and search both: creating or removing an entry needs the two.
    if (st.st_uid == ::geteuid()) return (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    if (in_own_groups(st.st_gid)) return (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    return (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

bool removal_needs_rights(const fs::path& install) {
    return !owned_by_user(install) || !writable_by_user(install) || !writable_by_user(install.parent_path());
}

std::expected<process::RunResult, std::error_code> run_shell(const std::string& shell_text, Rights rights,
                                                             const process::RunOptions& options) {
    process::Command cmd{.program = "sh", .args = {"-c", shell_text}};
    if (rights == Rights::Administrator) cmd = {.program = "pkexec", .args = {"/bin/sh", "-c", shell_text}};
    cmd.own_process_group = true;
    return process::run(std::move(cmd), options);
}

bool prompt_dismissed(const process::RunResult& result) {
    const auto code = result.status.code();
    return code && *code == 126;
}

}  // namespace vo::commands::houdini::privileged
