#pragma once
// A racing neighbour for extraction tests: while it runs, a thread keeps
// replacing the folders with the given names (directly in `root`, or one
// level below it, where staging folders sit) with links to `outside`,
// moving the real folder aside. A name ending in "*" stands for every
// folder whose name starts with the rest (a random unpack folder's).
//
//   vo::test::LinkSwapper swapper(dest.parent_path(), outside, {"d0", "d1"});
//   run_the_extraction();
//   swapper.stop();
//   EXPECT_EQ(listing(outside), ...);   // nothing landed there

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vo::test {

class LinkSwapper {
public:
    LinkSwapper(std::filesystem::path root, std::filesystem::path outside, std::vector<std::string> names);
    ~LinkSwapper() { stop(); }
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

    void stop();
    // How many folders were swapped for links so far.
    [[nodiscard]] int swaps() const { return swaps_.load(); }

private:
    void swap_in(const std::filesystem::path& dir);

    std::filesystem::path root_;
    std::filesystem::path outside_;
    std::vector<std::string> names_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

}  // namespace vo::test
