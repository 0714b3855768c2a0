#pragma once
// Stand-ins for installing a Houdini disk image the way the application does
// it: `hdiutil` (attach prints a plist naming a prepared mount folder with a
// Houdini.pkg; detach succeeds), `osascript` (the tools' fake, which runs only
// the exact privileged command it is told to expect) and `installer` (logs its
// arguments and, when given a payload, copies it into place as the "installed"
// Houdini). Put `bin` first on PATH and the variables of `env()` into the
// environment of whatever installs.
//
//   vo::test::FakeDiskImage image(home.root() / "dmg", bin, home.home());
//   image.install_payload(tree_with_houdini, search_path / "Houdini21.0.440");
//   for (const auto& [k, v] : image.env()) home.set_env(k, v);

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vo::test {

class FakeDiskImage {
public:
    // `scratch` holds the mount folder and the logs; `home` is the user's HOME.
    FakeDiskImage(const std::filesystem::path& scratch, const std::filesystem::path& bin,
                  const std::filesystem::path& home);

    // The installer copies `from` (a folder) to `to` when it runs.
    void install_payload(const std::filesystem::path& from, const std::filesystem::path& to);

    [[nodiscard]] std::vector<std::pair<std::string, std::string>> env() const;
    // The installer's argument lines, one per run.
    [[nodiscard]] std::vector<std::string> installer_runs() const;
    [[nodiscard]] const std::filesystem::path& mount() const { return mount_; }

private:
    std::filesystem::path scratch_;
    std::filesystem::path mount_;
    std::filesystem::path home_;
    std::string user_;
};

}  // namespace vo::test
