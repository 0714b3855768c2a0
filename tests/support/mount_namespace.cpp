/*
 * Forks a child, detaches its mounts from the rest of the system, runs the body there and folds
 * the wait status into one number. A TmpfsMount belongs inside such a body, since it mounts in
 * whatever namespace its process is in.
 */
#include "support/mount_namespace.hpp"

#include <fmt/format.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vo::test {

namespace {

// The stream buffers the text, so a write the kernel rejects shows only after close().
bool put(const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.close();
    return !out.fail();
}

}  // namespace

bool enter_own_mount_namespace() {
    // Read before unshare: in a new user namespace without a mapping, these calls no longer return
    // the outer ids.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Root (with the right to mount) takes a namespace of its own; anyone
    // else, or a root without that right, one inside a user namespace.
    if (uid != 0 || ::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // An unprivileged process may write gid_map only after setgroups is denied. For uid 1000
        // the map "0 1000 1" makes that one user root inside.
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
            !put("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
            return false;
    }
    // The new namespace starts with copies of the mounts that may still propagate, so all are made
    // private, recursively from the root.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

int exit_code_in_mount_namespace(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // _exit skips the exit handlers and static destructors inherited from the parent.
        if (!enter_own_mount_namespace()) ::_exit(kNoMountNamespace);
        ::_exit(body());
    }
    if (child < 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    // An exit with 3 gives 3, and an end by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TmpfsMount::TmpfsMount(std::filesystem::path at) : at_(std::move(at)) {
    std::error_code ec;
    std::filesystem::create_directories(at_, ec);
    mounted_ = !ec && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=1m") == 0;
}

TmpfsMount::~TmpfsMount() {
    // A lazy unmount works even while something still holds a file open there.
    if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace vo::test
