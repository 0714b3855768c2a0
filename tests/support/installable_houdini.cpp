/*
 * Sets up a pretend Houdini 21.0.440 that a test can install: a build listing, a download entry
 * and a payload tree handed to the disk image for the apps folder. The version has to agree across
 * all of them. env() then gives the variables for the program under test.
 */
#include "support/installable_houdini.hpp"

#include "support/desktop_session.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/temp_home.hpp"

#include <utility>

namespace vo::test {

InstallableHoudini::InstallableHoudini(FakeSideFx& sidefx, const TempHome& home, HostedFile installer)
    : root_(home.root()),
      apps_(home.root() / "apps"),
      bin_(home.root() / "bin"),
      image_(home.root() / "dmg", bin_, home.home()) {
    // Copied first because the installer is moved into the host below, while the download entry
    // still needs its contents.
    const std::string bytes = installer.bytes;
    sidefx.set_builds(R"({"versions":{"21.0":{"pythonVersion":"3.11","builds":[{"build":"440","date":"2026-01-02",)"
                      R"("release":"gold","status":"ok"}]}},"platform":"macosx","cachedAt":"2026-01-02T00:00:00Z"})");
    sidefx.add_download("houdini", "21.0", "440",
                        {"houdini-21.0.440-macosx.dmg", sidefx.host().put("h.dmg", std::move(installer)), bytes});
    FakeHoudiniTree payload(home.root() / "payload");
    const auto built = payload.add_version("Houdini21.0.440", "21.0.440");
    std::filesystem::create_directories(apps_);
    image_.install_payload(built, apps_ / "Houdini21.0.440");
}

std::vector<std::string> InstallableHoudini::env() const {
    std::vector<std::string> env = {"VO_PLATFORM_ROOT=" + root_.string(), path_before(bin_)};
    // Each pair is flattened to NAME=value, following the two fixed entries.
    for (const auto& [name, value] : image_.env()) env.push_back(name + "=" + value);
    return env;
}

}  // namespace vo::test
