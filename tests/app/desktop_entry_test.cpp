// The install step that makes the desktop hand vostrelle:// links to the program.

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

TEST(DesktopEntry, ClaimsTheSchemeAndRegistersItselfAsItsHandler) {
    vo::test::TempHome home;
    // A program path with the characters the entry format must escape.
    const auto exe = home.root() / "odd \"dir\" $x 100%" / "vostrelle-desktop";
    vo::test::write_file(exe, "#!/bin/sh\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    const auto bin = home.root() / "bin";
    vo::test::write_file(bin / "xdg-mime",
                         "#!/bin/sh\necho \"$@\" >> \"" + (home.root() / "mime.txt").string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-mime", std::filesystem::perms::owner_all);
    const std::vector<std::string> env{"HOME=" + home.home().string(),
                                       "XDG_DATA_HOME=" + (home.home() / ".local/share").string(),
                                       "PATH=" + bin.string() + ":/usr/bin:/bin"};

    for (int run = 0; run < 2; ++run) {  // running it again changes nothing
        ASSERT_EQ(vo::test::run_to_end({VO_SOURCE_DIR "/scripts/install-desktop-entry", exe.string()}, env, 30s), 0);
    }
    EXPECT_EQ(vo::test::read_file(home.home() / ".local/share/applications/vostrelle-desktop.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Vostrelle Desktop\n"
              "Comment=Projects and packages for Houdini\n"
              "Exec=\"" +
                  (home.root()).string() +
                  "/odd \\\\\"dir\\\\\" \\\\$x 100%%/vostrelle-desktop\" %u\n"
                  "Terminal=false\n"
                  "Categories=Graphics;3DGraphics;\n"
                  "MimeType=x-scheme-handler/vostrelle;\n");
    EXPECT_EQ(vo::test::read_file(home.root() / "mime.txt"),
              "default vostrelle-desktop.desktop x-scheme-handler/vostrelle\n"
              "default vostrelle-desktop.desktop x-scheme-handler/vostrelle\n");
}
