#pragma once
// Mounting in a test without touching the machine's mounts: a forked child
// with a mount namespace of its own (as root, its own; otherwise inside a user
// namespace where it is root), whose mounts every process it starts sees and
// which end with it and them, whatever the test's outcome.
//
//   const auto code = vo::test::exit_code_in_mount_namespace([&] {
//       vo::test::TmpfsMount share(build / "houdini" / "shared");
//       if (!share.mounted()) return vo::test::kNoMountNamespace;
//       ...                                   // EXPECTs print here; the code says whether any failed
//       return ::testing::Test::HasFailure() ? 1 : 0;
//   });
//   if (code == vo::test::kNoMountNamespace) GTEST_SKIP() << "…";

#include <filesystem>
#include <functional>

namespace vo::test {

// The exit code of a child that could not get a mount namespace of its own
// or could not mount in it.
inline constexpr int kNoMountNamespace = 77;

// Makes the calling process (a forked child, single-threaded) the only one
// that sees what it mounts from now on; mounts never spread back. False when
// the system allows neither way.
[[nodiscard]] bool enter_own_mount_namespace();

// Runs `body` in a forked child inside a mount namespace of its own; the
// child's exit code (kNoMountNamespace when it got none), or minus the
// signal that ended it.
[[nodiscard]] int exit_code_in_mount_namespace(const std::function<int()>& body);

// A tmpfs mounted at `at` (the folder made when missing) until the object
// ends, unmounted then even when a test failed meanwhile.
class TmpfsMount {
public:
    explicit TmpfsMount(std::filesystem::path at);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace vo::test
