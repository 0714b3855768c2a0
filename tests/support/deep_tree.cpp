/*
 * Builds folder chains too deep for a path and runs a callback in a forked child with few
 * descriptors. Each level is made relative to the descriptor of the one above, which is then
 * closed, so at most two are open whatever the depth.
 */
#include "support/deep_tree.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vo::test {

void make_deep_tree(const std::filesystem::path& root, int depth, const std::filesystem::path& link_target) {
    std::filesystem::create_directories(root);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << root;
    for (int level = 0; level < depth; ++level) {
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0) << "level " << level;
        ::close(file);
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << level;
        const int below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = below;
        ASSERT_GE(fd, 0) << "level " << level;
    }
    ASSERT_EQ(::symlinkat(link_target.c_str(), fd, "link"), 0);
    ::close(fd);
}

int exit_code_in_child(unsigned max_open, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Soft and hard limit are equal, so an unprivileged body cannot raise it; 120 reports that
        // the limit was refused.
        const rlimit few{max_open, max_open};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(120);
        ::_exit(body());
    }
    if (child < 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    // A child killed by signal 11 gives -11.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace vo::test
