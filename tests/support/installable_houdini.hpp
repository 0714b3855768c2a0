#pragma once
// A Houdini build the machine lacks and the application can install on its
// macOS layer, for end-to-end runs of a preparation: the builds service lists
// 21.0 build 440, its disk image downloads from the SideFX host, and the
// installer stand-ins then put a Houdini 21.0.440 into apps(), where discovery
// finds it once apps() is a Houdini search path.
//
//   vo::test::InstallableHoudini houdini(sidefx, home, {.bytes = std::string(4000, 'i')});
//   vo::test::AppWindow w(home, "shots", houdini.env());
//   ... set_houdini_search_paths {houdini.apps()}, prepare a project that asks for 21.0 ...
//   EXPECT_EQ(houdini.image().installer_runs().size(), 1u);

#include "support/fake_disk_image.hpp"
#include "support/fake_sidefx.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vo::test {

class TempHome;

class InstallableHoudini {
public:
    // `installer` is the disk image as the SideFX host serves it.
    InstallableHoudini(FakeSideFx& sidefx, const TempHome& home, HostedFile installer);

    [[nodiscard]] const std::filesystem::path& apps() const { return apps_; }
    [[nodiscard]] const FakeDiskImage& image() const { return image_; }
    // What the application needs in its environment to install there: its
    // platform roots under the temp home, the stand-ins first on PATH, and
    // the disk image's variables.
    [[nodiscard]] std::vector<std::string> env() const;

private:
    std::filesystem::path root_;
    std::filesystem::path apps_;
    std::filesystem::path bin_;
    FakeDiskImage image_;
};

}  // namespace vo::test
