/*
 * Checks the sweep that clears cut-short downloads from a cache folder. The test plants names that
 * must go and names that must stay, runs remove_stale_downloads once, then reads the disk back.
 * The name's ending (a pid, a number and .part), whose process the pid is, and the kind of entry
 * decide together.
 */
#include "quarn/core/archive/archive_fetcher.hpp"
#include "support/files.hpp"
#include "support/process_table.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

// Downloads a kill cut short go, unless their writer is a running process of
// this program; names without a writer's pid, folders and links stay.
TEST(StaleDownloads, OnlyPartFilesNoLiveProcessOfOursWritesAreRemoved) {
    vo::test::TempHome home;
    const fs::path cache = home.root() / "cache";
    const fs::path outside = home.root() / "outside.txt";
    vo::test::write_file(outside, "kept");

    const vo::test::LeftoverWriters writers;
    const pid_t gone = writers.gone;
    const pid_t sibling = writers.sibling;
    const pid_t other = writers.other;

    // A running pid alone does not save a file: the one carrying other goes too.
    const std::vector<std::string> removed = {
        fmt::format("x-tool-1.0.0.{}-3.part", gone),
        fmt::format("x-tool-1.0.0.{}-5.part", ::getpid()),  // an earlier image under this pid
        fmt::format("x-tool-1.0.0.{}-0.part", other),
        fmt::format("a.b-2024.1.{}-12.part", gone),
    };
    // Each name fails at least one condition: no pid, a running sibling, text after .part, or a
    // number that is missing or not a number.
    const std::vector<std::string> kept = {
        "x-tool-1.0.0",
        "x-tool-1.0.0.part",
        fmt::format("x-tool-1.0.0.{}-1.part", sibling),
        fmt::format("x-tool-1.0.0.{}-3.part.old", gone),
        fmt::format("x-tool-1.0.0.{}-x.part", gone),
        fmt::format("x-tool-1.0.0.{}.part", gone),
    };
    for (const auto& name : removed) vo::test::write_file(cache / name, "half");
    for (const auto& name : kept) vo::test::write_file(cache / name, "whole");
    // Folder and link carry a dead writer's name, so only their kind keeps them.
    const fs::path folder = cache / fmt::format("y-1.0.0.{}-1.part", gone);
    vo::test::write_file(folder / "f", "whole");
    const fs::path link = cache / fmt::format("z-1.0.0.{}-2.part", gone);
    fs::create_symlink(outside, link);

    EXPECT_EQ(quarn::core::remove_stale_downloads(cache), removed.size());

    for (const auto& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(cache / name))) << name;
    for (const auto& name : kept) EXPECT_EQ(vo::test::read_file(cache / name), "whole") << name;
    EXPECT_EQ(vo::test::read_file(folder / "f"), "whole");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(vo::test::read_file(outside), "kept");
    // A missing cache folder is no error and counts as nothing removed.
    EXPECT_EQ(quarn::core::remove_stale_downloads(home.root() / "missing"), 0u);
}

}  // namespace
