#pragma once
// Stand-ins for installing a Linux build the way the application does it: a
// SideFX build archive ("houdini-<version>-linux_x86_64_gcc11.2.tar.gz", one
// top folder holding "houdini.install") whose installer records its arguments
// and copies a payload into the folder it is given, and a recording `pkexec`
// that runs its command as the caller (the test's user). Put `bin` first on
// PATH and the variables of `env()` into the environment of whatever installs.
//
//   vo::test::FakeLinuxInstaller installer(home.root() / "linux", bin);
//   vo::test::FakeHoudiniTree payload(home.root() / "payload");
//   payload.add_checking_in_linux_houdini("20.5.332");
//   const std::string bytes = installer.archive("20.5.332", payload.root() / "hfs20.5.332");
//   installer.fail_with(3);              // from now on the installer writes some files and exits 3
//   installer.dismiss_prompt();          // from now on pkexec answers 126 without running anything

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::test {

class FakeLinuxInstaller {
public:
    // `scratch` holds the archive's staging and the logs; `bin` gets `pkexec`.
    FakeLinuxInstaller(const std::filesystem::path& scratch, const std::filesystem::path& bin);

    // The archive's bytes; its installer copies the contents of `payload`.
    [[nodiscard]] std::string archive(std::string_view version, const std::filesystem::path& payload) const;
    [[nodiscard]] static std::string archive_name(std::string_view version);

    void fail_with(int exit_code) const;
    // The installer copies the payload, then sleeps far past any test's limit
    // (`hanging()` once it does).
    void hang() const;
    [[nodiscard]] bool hanging() const;
    void dismiss_prompt() const;

    [[nodiscard]] std::vector<std::pair<std::string, std::string>> env() const;
    // One line per run: the arguments joined by spaces (line breaks in them too).
    [[nodiscard]] std::vector<std::string> pkexec_runs() const;
    [[nodiscard]] std::vector<std::string> installer_runs() const;
    // The folder each run's installer was started from.
    [[nodiscard]] std::vector<std::string> installer_folders() const;
    // The process id of the last installer run.
    [[nodiscard]] int installer_pid() const;

private:
    std::filesystem::path scratch_;
};

}  // namespace vo::test
