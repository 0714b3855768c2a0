// Which arguments the program answers itself, which it names as unknown,
// and which are GTK's own.

#include "app/command_line.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using vo::app::answer_command_line;
using vo::app::display_option;
using vo::app::unknown_options;
using Args = std::vector<std::string>;

namespace {

struct Answered {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Answered answer(const Args& args) {
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    std::size_t out_len = 0;
    std::size_t err_len = 0;
    std::FILE* out = ::open_memstream(&out_buf, &out_len);
    std::FILE* err = ::open_memstream(&err_buf, &err_len);
    Answered a;
    a.status = answer_command_line(args, out, err);
    std::fclose(out);
    std::fclose(err);
    a.out.assign(out_buf, out_len);
    a.err.assign(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    return a;
}

}  // namespace

// GTK takes its own options (and their values) silently; only what neither
// the program nor GTK knows is named.
TEST(CommandLineOptions, GtksOwnOptionsAreNeverCalledUnrecognized) {
    struct Case {
        Args args;
        Args unknown;
    };
    const Case cases[] = {
        {{"app", "--display=:64"}, {}},
        {{"app", "--display", ":64"}, {}},
        {{"app", "--class=Vo", "--name", "vo", "--gtk-module", "m", "--g-fatal-warnings"}, {}},
        {{"app", "--gdk-debug=events", "--gdk-no-debug", "all", "--gtk-debug", "misc", "--gtk-no-debug=x", "--sync"},
         {}},
        {{"app", "--automation", "vostrelle://callback"}, {}},
        // A GTK option's value that looks like an option is still its value.
        {{"app", "--name", "-x", "--foo"}, {"--foo"}},
        {{"app", "--some-option", "-x", "--displayx", "--display-name=a"},
         {"--some-option", "-x", "--displayx", "--display-name=a"}},
        {{"app", "-"}, {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(unknown_options(c.args), c.unknown) << shown;
    }
}

TEST(CommandLineOptions, TheDisplayOptionNamesTheLastDisplayAskedFor) {
    EXPECT_EQ(display_option({"app"}), std::nullopt);
    EXPECT_EQ(display_option({"app", "--display=:64"}), ":64");
    EXPECT_EQ(display_option({"app", "--display", ":5", "vostrelle://x"}), ":5");
    EXPECT_EQ(display_option({"app", "--display=:1", "--display", ":2"}), ":2");
    // "--name" takes "--display=:9" as its value.
    EXPECT_EQ(display_option({"app", "--name", "--display=:9"}), std::nullopt);
    EXPECT_EQ(display_option({"app", "--display"}), std::nullopt);
}

// --help, --version and --write-icons are answered wherever they stand, the
// last only in its own form.
TEST(CommandLineOptions, HelpVersionAndWriteIconsAreAnsweredWhereverTheyStand) {
    for (const Args& args :
         {Args{"app", "--help"}, Args{"app", "vostrelle://x", "-h"}, Args{"app", "--display=:1", "--foo", "--help"}}) {
        const auto a = answer(args);
        EXPECT_EQ(a.status, 0);
        EXPECT_TRUE(a.out.starts_with("Usage: vostrelle-desktop")) << a.out;
    }
    const auto version = answer({"app", "--unknown", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("Vostrelle Desktop ")) << version.out;

    vo::test::TempHome home;
    const auto icons = home.root() / "icons";
    const auto written = answer({"app", "--write-icons", icons.string()});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(std::filesystem::exists(icons / "32x32" / "apps" / "vostrelle-desktop.png"));
    // Anywhere in the list it is answered here, never handed to a running instance.
    for (const Args& args : {Args{"app", "--write-icons"}, Args{"app", "--foo", "--write-icons", "d"},
                             Args{"app", "--write-icons", "d", "extra"}, Args{"app", "--write-icons", ""}}) {
        const auto a = answer(args);
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.err, "usage: vostrelle-desktop --write-icons DIR\n");
    }
    EXPECT_EQ(answer({"app", "vostrelle://callback"}).status, std::nullopt);
    EXPECT_EQ(answer({"app", "--some-option"}).status, std::nullopt);
}

// The icons go into the user's own icon folder: what stands at an icon's
// name is replaced without being written through, and nothing beside it
// (a FIFO or a link at a name a writer might use) is opened or removed.
TEST(CommandLineOptions, WriteIconsReplacesEachIconWithoutTouchingItsNeighbours) {
    namespace fs = std::filesystem;
    vo::test::TempHome home;
    const auto outside = home.root() / "outside.png";
    vo::test::write_file(outside, "outside");
    const auto icons = home.root() / "icons";
    const auto icon = [&](int size) {
        return icons / (std::to_string(size) + "x" + std::to_string(size)) / "apps" / "vostrelle-desktop.png";
    };
    vo::test::plant(icon(32), vo::test::Planted::LinkOutside, outside);
    vo::test::plant(fs::path(icon(48).string() + ".partial"), vo::test::Planted::Fifo, outside);
    vo::test::plant(fs::path(icon(64).string() + ".partial"), vo::test::Planted::LinkOutside, outside);
    vo::test::write_file(fs::path(icon(128).string() + ".tmp"), "the user's");
    // An icon already there keeps the bits its owner gave it.
    vo::test::write_file(icon(256), "an older icon");
    fs::permissions(icon(256), fs::perms(0640));

    ::alarm(20);  // a write that waits on the FIFO ends the binary here
    const auto written = answer({"app", "--write-icons", icons.string()});
    ::alarm(0);
    EXPECT_EQ(written.status, 0) << written.err;
    for (const int size : {32, 48, 64, 128, 256}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(icon(size)))) << size;
        EXPECT_TRUE(vo::test::read_file(icon(size)).starts_with("\x89PNG")) << size;
    }
    EXPECT_EQ(vo::test::read_file(outside), "outside");
    EXPECT_TRUE(vo::test::still_planted(fs::path(icon(48).string() + ".partial"), vo::test::Planted::Fifo));
    EXPECT_TRUE(vo::test::still_planted(fs::path(icon(64).string() + ".partial"), vo::test::Planted::LinkOutside));
    EXPECT_EQ(vo::test::read_file(fs::path(icon(128).string() + ".tmp")), "the user's");
    EXPECT_EQ(fs::status(icon(256)).permissions(), fs::perms(0640));
}
