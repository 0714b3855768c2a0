/*
 * Plays a Linux Houdini installation with two shell scripts, one put on disk as pkexec and one
 * packed into a build archive. The scripts and the methods communicate through files in the
 * scratch folder: marker files switch what the scripts do, and the logs the scripts append are
 * read back here. The scripts find that folder through FAKE_LINUX_SCRATCH, so env() must be in
 * their environment. Nothing here removes a marker, so a switched behaviour stays on.
 */
#include "support/fake_linux_installer.hpp"

#include "support/files.hpp"
#include "support/run_capture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vo::test {

namespace fs = std::filesystem;

namespace {

// The request is logged before the dismissal check, so dismissed ones are listed too. The exec
// lets the command's own exit code reach the caller.
constexpr std::string_view kPkexec = R"sh(#!/bin/sh
printf '%s\n' "$(printf '%s' "$*" | tr '\n' ' ')" >> "$FAKE_LINUX_SCRATCH/pkexec.log"
if [ -e "$FAKE_LINUX_SCRATCH/pkexec.dismiss" ]; then
  echo "Error executing command as another user: Request dismissed" >&2
  exit 126
fi
exec "$@"
)sh";

// The last argument is the install folder, as SideFX's installer takes it.
constexpr std::string_view kInstaller = R"sh(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_LINUX_SCRATCH/installer.log"
for target; do :; done
here=$(cd "$(dirname "$0")" && pwd)
printf '%s\n' "$here" >> "$FAKE_LINUX_SCRATCH/installer.where"
echo $$ > "$FAKE_LINUX_SCRATCH/installer.pid"
mkdir -p "$target" || exit 1
cp -R "$here/payload/." "$target/" || exit 1
if [ -e "$FAKE_LINUX_SCRATCH/installer.fail" ]; then
  echo "Installation failed: not enough space in $target" >&2
  exit "$(cat "$FAKE_LINUX_SCRATCH/installer.fail")"
fi
if [ -e "$FAKE_LINUX_SCRATCH/installer.hang" ]; then
  # Half the payload is there: as far as an install killed part-way gets.
  touch "$FAKE_LINUX_SCRATCH/installer.hanging"
  sleep 60
fi
exit 0
)sh";

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    // A script that has not run has left no log, which counts as no runs.
    if (!fs::exists(file)) return out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

FakeLinuxInstaller::FakeLinuxInstaller(const fs::path& scratch, const fs::path& bin) : scratch_(scratch) {
    fs::create_directories(scratch_);
    fs::create_directories(bin);
    write_file(bin / "pkexec", kPkexec);
    fs::permissions(bin / "pkexec", fs::perms(0755), fs::perm_options::replace);
}

std::string FakeLinuxInstaller::archive_name(std::string_view version) {
    return "houdini-" + std::string(version) + "-linux_x86_64_gcc11.2.tar.gz";
}

std::string FakeLinuxInstaller::archive(std::string_view version, const fs::path& payload) const {
    // Has to match archive_name without its ".tar.gz", as the build's top folder does.
    const std::string top = "houdini-" + std::string(version) + "-linux_x86_64_gcc11.2";
    const fs::path stage = scratch_ / "stage" / std::string(version);
    // Clears what an earlier archive of the same version staged, so that its files do not end up
    // in this one.
    fs::remove_all(stage);
    fs::create_directories(stage / top / "payload");
    // Symbolic links in the payload are packed as links and not as copies of what they point to.
    fs::copy(payload, stage / top / "payload", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    write_file(stage / top / "houdini.install", kInstaller);
    fs::permissions(stage / top / "houdini.install", fs::perms(0755), fs::perm_options::replace);
    // The output lies outside the staged folder, so tar does not pack its own archive.
    const fs::path out = scratch_ / archive_name(version);
    const auto made = run_capture({"/bin/tar", "-czf", out.string(), "-C", stage.string(), top});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return read_file(out);
}

void FakeLinuxInstaller::fail_with(int exit_code) const {
    // The installer reads this file only after copying the payload, so a failed run leaves files
    // behind. It is checked before the hang marker, so failure wins when both are set.
    write_file(scratch_ / "installer.fail", std::to_string(exit_code));
}
void FakeLinuxInstaller::hang() const { write_file(scratch_ / "installer.hang", ""); }
void FakeLinuxInstaller::dismiss_prompt() const { write_file(scratch_ / "pkexec.dismiss", ""); }

std::vector<std::pair<std::string, std::string>> FakeLinuxInstaller::env() const {
    return {{"FAKE_LINUX_SCRATCH", scratch_.string()}};
}

std::vector<std::string> FakeLinuxInstaller::pkexec_runs() const { return lines_of(scratch_ / "pkexec.log"); }
std::vector<std::string> FakeLinuxInstaller::installer_runs() const { return lines_of(scratch_ / "installer.log"); }
std::vector<std::string> FakeLinuxInstaller::installer_folders() const {
    return lines_of(scratch_ / "installer.where");
}
bool FakeLinuxInstaller::hanging() const { return fs::exists(scratch_ / "installer.hanging"); }
int FakeLinuxInstaller::installer_pid() const {
    // The script writes its id before it copies anything, so the id is known while it hangs. stoi
    // ignores the line break after the number.
    const auto text = read_file(scratch_ / "installer.pid");
    return text.empty() ? -1 : std::stoi(text);
}

}  // namespace vo::test
