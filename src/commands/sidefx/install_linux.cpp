/*
 * Installs a Houdini build from a .tar.gz archive by generating one shell script and running it,
 * with administrator rights when the install folder is not the user's to write.
 * install_build_linux checks the archive's name and version, fills an InstallPlan and passes it to
 * run_install, which runs the script and translates its outcome. Script and C++ talk through
 * marker lines: steps on stdout drive the progress messages, and a failure on stderr names the
 * step that broke. Installs hold one mutex from planning to recording, while the map of download
 * checksums has a mutex of its own. A checksum has to be remembered before the install that should
 * use it. The start-up cleanup takes no install lock, so it must not overlap an install.
 */
#include "commands/sidefx/install_linux.hpp"

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/platform_paths.hpp"
#include "commands/houdini/privileged.hpp"
#include "commands/houdini/uninstall.hpp"
#include "commands/houdini/version.hpp"
#include "commands/sidefx/download.hpp"
#include "commands/sidefx/install.hpp"
#include "commands/sidefx/install_macos.hpp"
#include "commands/sidefx/text_lines.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace privileged = houdini::privileged;
using foundation::text::trim_ascii;
using houdini::uninstall::shell_quote;

namespace {

using foundation::utf8::display_path;

// Looks at the entry itself without following a link, so a dangling symbolic link counts as
// present and still blocks an install into that name.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

constexpr std::string_view kInstallLinuxTarget = "vostrelle_desktop_lib::commands::sidefx::install_linux";
constexpr std::string_view kInstallerName = "houdini.install";
// The licence text SideFX's installers ask to accept, by its date.
constexpr std::string_view kLinuxEulaDate = "2021-10-13";
// Lines the install script writes about itself, told apart from the
// installer's own output.
constexpr std::string_view kStepMarker = "@vostrelle-step ";
// The trailing space is part of the marker, so cutting off its length leaves the bare step name:
// "@vostrelle-failed unpack" gives "unpack".
constexpr std::string_view kFailMarker = "@vostrelle-failed ";

// Logs the message, reports it as the "error" progress step and returns it as the error value.
// Returns that skip this helper, such as a cancelled prompt, send no "error" step.
std::expected<void, AppError> fail(const InstallProgress& progress, std::string message) {
    log::error(kInstallLinuxTarget, "{}", message);
    progress("error", message);
    return std::unexpected(AppError::houdini(std::move(message)));
}

// shell_quote only prepares text for use inside single quotes; the quotes themselves are added
// here, so the shell reads the result as one literal word.
std::string shell_arg(std::string_view text) { return "'" + shell_quote(text) + "'"; }

// Installs run one at a time: the staging folder of a build is the install's
// own, and the first step of an install removes an earlier one's.
std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

// Guards checksums(); it is separate from install_mutex, so a download can record its checksum
// while an install is running.
std::mutex& checksums_mutex() {
    static std::mutex m;
    return m;
}
// Callers must hold checksums_mutex while they use the returned reference. Paths are compared as
// written and not resolved on disk, so a file has to be stored under the same spelling it is
// looked up with.
std::map<fs::path, std::string>& checksums() {
    static std::map<fs::path, std::string> known;
    return known;
}

// What one install works on. For version 20.5.332, folder_name is "hfs20.5.332", and staging and
// install_dir are siblings in the install target, which lets the finished build be moved into
// place by a rename.
struct InstallPlan {
    fs::path archive;
    std::string md5;
    fs::path staging;
    fs::path install_dir;
    std::string folder_name;  // "hfs<version>"
};

// The script that installs the build: every step inside the staging folder,
// the build renamed into place only after the installer succeeded. A step of
// its own that fails says so on stderr after the marker and exits 1; the
// installer's failure is its own exit status.
std::string install_script(const InstallPlan& plan) {
    // "$stage" stays in double quotes so that the shell expands it, and only the folder name is
    // quoted literally. Passing the whole text through shell_arg would make the shell look for a
    // folder really called $stage.
    const std::string built = "\"$stage\"/" + shell_arg(plan.folder_name);
    std::string installer_args;
    // The placeholder marks where the target belongs in the argument list. It is swapped for the
    // ready-quoted staging path, while the other arguments are quoted one by one.
    for (const auto& arg : linux_installer_args("@TARGET@")) {
        installer_args += ' ';
        installer_args += arg == "@TARGET@" ? built : shell_arg(arg);
    }
    std::string s;
    // Fixes the permissions of what the script creates whatever umask the caller had: others may
    // read but not write.
    s += "umask 022\n";
    s += "stage=" + shell_arg(plan.staging.native()) + "\n";
    s += "target=" + shell_arg(plan.install_dir.native()) + "\n";
    s += "step() { printf '" + std::string(kStepMarker) + "%s\\n' \"$1\"; }\n";
    const std::string remove_stage = privileged::tree_removal("\"$stage\"");
    // The marker is printed before the staging folder is removed, so the step's name gets out even
    // when the removal fails too. The exit status is 1 for each failed step; only the marker tells
    // them apart.
    s += "fail() { printf '" + std::string(kFailMarker) + "%s\\n' \"$1\" >&2; " + remove_stage + "; exit 1; }\n";
    // An unfinished install of this build goes first.
    s += remove_stage + " || fail stage\n";
    // Without -p, mkdir fails if something already has this name, so the script goes on only with
    // a folder it has just made. The mode is given at creation, which leaves no moment with wider
    // permissions.
    s += "mkdir -m 700 \"$stage\" || fail stage\n";
    s += "step unpacking\n";
    s += "cp -- " + shell_arg(plan.archive.native()) + " \"$stage/installer.tar.gz\" || fail copy\n";
    // Checks the private copy and not the source file, so a change to the download after the copy
    // cannot reach the installer. md5sum reads its list from stdin, in the form of checksum, two
    // spaces and path.
    s += "printf '%s  %s\\n' " + shell_arg(plan.md5) +
         " \"$stage/installer.tar.gz\" | md5sum -c --status - || fail checksum\n";
    s += "mkdir \"$stage/unpacked\" || fail stage\n";
    // Under administrator rights tar would otherwise restore the owners stored in the archive;
    // with --no-same-owner the files belong to whoever runs the script. Output goes to stderr
    // because step_failure takes its detail from there.
    s += "tar -xzf \"$stage/installer.tar.gz\" -C \"$stage/unpacked\" --no-same-owner >&2 || fail unpack\n";
    s += "rm -f \"$stage/installer.tar.gz\"\n";
    s += "dir=\n";
    // Looks for the installer at the top of the archive and one folder below, and takes the first
    // match. If the glob matches nothing it stays a literal path, the file test fails, and dir
    // remains empty for the check that follows.
    s += "for d in \"$stage/unpacked\" \"$stage/unpacked\"/*; do\n";
    s += "  if [ -f \"$d/" + std::string(kInstallerName) + "\" ]; then dir=$d; break; fi\n";
    s += "done\n";
    s += "[ -n \"$dir\" ] || fail no-installer\n";
    s += "step installing\n";
    // The parentheses run the cd in a subshell, so the script's own working directory does not
    // change. Its exit status is the installer's, or that of a failed cd.
    s += "(cd \"$dir\" && ./" + std::string(kInstallerName) + installer_args + ")\n";
    s += "status=$?\n";
    // Leaves without a failure marker, so run_install finds no failed step and reports the
    // installer's exit code with its output. The status was saved first because the removal would
    // overwrite $?.
    s += "if [ \"$status\" -ne 0 ]; then " + remove_stage + "; exit \"$status\"; fi\n";
    s += "[ -d " + built + " ] || fail no-build\n";
    // Both tests are needed: -e follows links and is false for a dangling one, which -L then
    // catches. The early check in install_build_linux cannot replace this, since the target may
    // appear while the installer runs.
    s += "[ ! -e \"$target\" ] && [ ! -L \"$target\" ] || fail exists\n";
    // With -T the target is taken as the final name. Plain mv would put the build inside a folder
    // that already had that name.
    s += "mv -T -- " + built + " \"$target\" || fail move\n";
    // The build is already in place here, so run_install counts a "cleanup" failure as installed
    // although it returns an error.
    s += remove_stage + " || fail cleanup\n";
    return s;
}

// Output without the script's own lines.
std::string installer_output(std::string_view bytes) {
    std::string out;
    for (auto line : text::lines_of(bytes)) {
        if (line.starts_with(kStepMarker) || line.starts_with(kFailMarker)) continue;
        out += line;
        out += '\n';
    }
    // Converted once at the end, because installer output may hold bytes that are not valid UTF-8
    // and the text goes into messages.
    return foundation::utf8::from_lossy(out);
}

// The step of the script that failed, when one did.
std::optional<std::string> failed_step(std::string_view err) {
    // If several failure lines appear, the last one wins.
    std::optional<std::string> step;
    for (auto line : text::lines_of(err))
        if (line.starts_with(kFailMarker)) step = std::string(line.substr(kFailMarker.size()));
    return step;
}

std::string step_failure(const std::string& step, const InstallPlan& plan, const std::string& name,
                         const std::string& output) {
    // The step names compared below must stay the same as the words passed to fail in
    // install_script. "stage", "copy" and "move" have no text of their own and use the general
    // message, for example "Failed to prepare the Houdini install (copy): " followed by the stderr
    // output.
    const std::string detail = std::string(trim_ascii(output));
    if (step == "unpack") return "Failed to unpack the Houdini installer: " + detail;
    if (step == "checksum")
        return "The Houdini installer " + name + " does not match its download's checksum (expected MD5 " + plan.md5 +
               "); download it again";
    if (step == "no-installer") return "No " + std::string(kInstallerName) + " found in the installer archive: " + name;
    if (step == "exists") return "Houdini is already installed at " + display_path(plan.install_dir);
    if (step == "no-build")
        return "The Houdini installer succeeded but made no " + plan.folder_name + " folder to install";
    if (step == "cleanup")
        return "Houdini is installed at " + display_path(plan.install_dir) +
               ", but its installer files were not all removed";
    std::string message = "Failed to prepare the Houdini install (" + step + ")";
    if (!detail.empty()) message += ": " + detail;
    return message;
}

// `message`, and when the staging folder is left because a file system is
// mounted inside it, that folder and why.
std::string with_kept_stage(std::string message, const InstallPlan& plan) {
    // A staging folder that is gone needs no remark, and one that remains without mounts inside
    // leaves the message unchanged.
    if (!present(plan.staging)) return message;
    if (const auto mounts = privileged::mounts_within(plan.staging); !mounts.empty())
        message += "; " + privileged::left_in_place(plan.staging, mounts);
    return message;
}

// Runs the install script and turns its outcome into the install's result
// and progress steps. `installed` says whether the build reached its folder.
std::expected<void, AppError> run_install(const InstallProgress& progress, const InstallPlan& plan,
                                          const std::string& name, const std::string& version,
                                          privileged::Rights rights, bool& installed) {
    const auto limit = install_prompt_limit();
    log::info(kInstallLinuxTarget, "Running Houdini installer{} into {} (staged in {})",
              rights == privileged::Rights::Administrator ? " (administrator prompt)" : "",
              display_path(plan.install_dir), display_path(plan.staging));
    // Set by the output callback once the script announces "installing". After the run it
    // separates a prompt that was dismissed from an installer that ran and failed.
    bool reached_installer = false;
    foundation::process::RunOptions options;
    options.time_limit = limit;
    options.on_line = [&](foundation::process::OutputStream stream, std::string_view line) {
        // Only step lines on stdout count; the installer's own lines pass through here too and are
        // ignored.
        if (stream != foundation::process::OutputStream::Stdout || !line.starts_with(kStepMarker)) return;
        const auto step = line.substr(kStepMarker.size());
        if (step == "unpacking") progress("installing", "Unpacking " + name + "...");
        if (step == "installing") {
            reached_installer = true;
            progress("installing", "Installing Houdini " + version + "...");
        }
    };
    auto result = privileged::run_shell(install_script(plan), rights, options);
    auto finish = [&](std::expected<void, AppError> outcome) {
        if (reached_installer) progress("installing", "Removing installer files...");
        return outcome;
    };
    // No result means that the shell could not be run at all, which differs from a script that ran
    // and returned a failing status.
    if (!result) return fail(progress, "Failed to run installer: " + result.error().message());
    if (result->timed_out) {
        // The script was killed with the installer: its staging folder is
        // removed here when the user may, else by the next install of it.
        if (rights == privileged::Rights::User) {
            if (const auto ec = foundation::remove_tree(plan.staging))
                log::warn(kInstallLinuxTarget, "Could not remove {}: {}", display_path(plan.staging), ec.message());
        } else if (present(plan.staging)) {
            log::warn(kInstallLinuxTarget, "An unfinished install stays at {} until the next install of it",
                      display_path(plan.staging));
        }
        return finish(fail(progress, fmt::format("Houdini installer did not finish within {} seconds",
                                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
    if (result->status.success()) {
        log::info(kInstallLinuxTarget, "Houdini installer succeeded");
        installed = true;
        return finish({});
    }
    // The test on reached_installer matters because a failing installer could end with a status
    // that looks like a dismissed prompt. A cancel is the user's choice, so it is logged as
    // information and sends no "error" progress.
    if (rights == privileged::Rights::Administrator && privileged::prompt_dismissed(*result) && !reached_installer) {
        log::info(kInstallLinuxTarget, "User cancelled the administrator prompt");
        return std::unexpected(AppError::houdini("Installation cancelled by user"));
    }
    // Has to come before the general message below: a failed step exits with 1, which would
    // otherwise read as the installer's own exit code.
    if (auto step = failed_step(result->err)) {
        installed = *step == "cleanup";
        return finish(
            fail(progress, with_kept_stage(step_failure(*step, plan, name, installer_output(result->err)), plan)));
    }
    std::string message = "Houdini installer exited with code " + result->status.code_text() + ".";
    // stderr goes first, so that the likely reason stands above the ordinary output.
    const std::string output = installer_output(result->err) + installer_output(result->out);
    if (!trim_ascii(output).empty()) message += "\n\nInstaller output:\n" + std::string(trim_ascii(output));
    return finish(fail(progress, with_kept_stage(std::move(message), plan)));
}

}  // namespace

void remember_download_checksum(const fs::path& file, std::string md5) {
    std::lock_guard lock(checksums_mutex());
    // A later download to the same path replaces the earlier checksum.
    checksums()[file] = std::move(md5);
}

std::optional<std::string> download_checksum(const fs::path& file) {
    std::lock_guard lock(checksums_mutex());
    auto it = checksums().find(file);
    if (it == checksums().end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller's value stays valid when the map changes.
    return it->second;
}

void remove_install_leftovers() {
    std::size_t removed = 0;
    // Keeps the folder open and does the checks and removals relative to that descriptor, so they
    // stay with the same folder even if its path is renamed or replaced meanwhile. A folder that
    // cannot be opened or listed is skipped without a message.
    auto remove_matching = [&](const fs::path& dir, auto&& matches) {
        const foundation::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return;
        const auto names = foundation::list_names(folder.get());
        if (!names) return;
        for (const auto& entry : *names) {
            // Folders only, never a link: the name alone is no proof of what it is.
            struct stat st {};
            // The name is tested first, so entries that do not match are not even examined. An
            // entry that vanished since the listing fails fstatat and is skipped.
            if (!matches(entry) || ::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode))
                continue;
            // A true value is an error here. It is logged and the loop goes on, so one stubborn
            // folder does not keep the others from being removed.
            if (const auto gone = foundation::remove_tree_at(folder.get(), entry)) {
                log::warn(kInstallLinuxTarget, "Could not remove the unfinished install {}: {}",
                          display_path(dir / entry), gone.message());
                continue;
            }
            ++removed;
        }
    };
    remove_matching(houdini::platform_paths().install_target,
                    [](const std::string& entry) { return entry.starts_with(houdini::kInstallStagingPrefix); });
    if (auto downloads = foundation::paths::downloads_dir())
        remove_matching(*downloads, [](const std::string& entry) { return entry.ends_with(".unpacked"); });
    if (removed > 0) log::info(kInstallLinuxTarget, "Removed {} leftover(s) of interrupted Houdini installs", removed);
}

std::string version_of_linux_archive(std::string_view file_name) {
    auto parsed = houdini::version::parse_version_build(file_name);
    return parsed ? parsed->first : std::string();
}

bool is_plain_version(std::string_view version) {
    // True only directly after a digit. "20.5.332" ends with it true and passes; ".5" and "20..5"
    // fail at a dot with no digit before it, and "20." and an empty text fail at the final return.
    bool digit_before = false;
    for (char c : version) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

std::vector<std::string> linux_installer_args(const std::string& install_dir) {
    // install_script replaces the folder argument by comparing whole arguments, so the folder must
    // stay an argument of its own and not be joined to an option.
    return {"--auto-install",       "--accept-EULA",      std::string(kLinuxEulaDate),
            "--make-dir",           "--no-install-menus", "--no-install-bin-symlink",
            "--no-install-license", install_dir};
}

std::expected<void, AppError> install_build_linux(const InstallProgress& progress, const std::string& installer_path,
                                                  std::string_view full_version) {
    const fs::path archive(installer_path);
    const std::string name = display_path(archive.filename());
    if (!name.ends_with(".tar.gz") && !name.ends_with(".tgz"))
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Expected a .tar.gz file, got: " + name));
    // A version given by the caller wins over the one in the file name. Both go through the check
    // below, because either would become part of a folder name that the script removes and
    // creates.
    const std::string version = full_version.empty() ? version_of_linux_archive(name) : std::string(full_version);
    if (version.empty()) return std::unexpected(AppError::houdini("Cannot tell the Houdini version of " + name));
    if (!is_plain_version(version))
        return std::unexpected(AppError(model::ErrorCode::ValidationError, "Invalid Houdini version: " + version));

    // Held until the function returns, so the check for an existing build, the script and the
    // record of the result belong to one install. A second call waits here.
    std::lock_guard lock(install_mutex());
    const fs::path target_root = houdini::platform_paths().install_target;
    InstallPlan plan;
    // The script runs in a shell whose working directory need not be this one, and the checksum
    // lookup below needs the full path as its key.
    plan.archive = fs::absolute(archive);
    plan.folder_name = "hfs" + version;
    plan.install_dir = target_root / plan.folder_name;
    plan.staging = target_root / (std::string(houdini::kInstallStagingPrefix) + plan.folder_name);
    // Spares the user a password prompt and a long unpacking when the build is already there.
    if (present(plan.install_dir))
        return std::unexpected(AppError::houdini("Houdini is already installed at " + display_path(plan.install_dir)));

    // The checksum the download was verified against; a file that was not
    // downloaded in this run is taken as it is now, so that at least nothing
    // can change it between this check and the install.
    if (auto known = download_checksum(plan.archive)) {
        plan.md5 = *known;
    } else {
        auto digest = compute_file_md5(plan.archive);
        if (!digest)
            return fail(progress, "Failed to read the Houdini installer " + name + ": " + digest.error().message());
        log::info(kInstallLinuxTarget, "No download checksum known for {}; installing the file as it is now (MD5 {})",
                  installer_path, *digest);
        plan.md5 = std::move(*digest);
    }

    // The prompt is used only when the install folder is not writable by the user. The choice
    // covers the whole script, including its cleanup.
    const auto rights =
        privileged::writable_by_user(target_root) ? privileged::Rights::User : privileged::Rights::Administrator;
    // Kept apart from the returned result because a run can install the build and still fail at
    // removing its staging folder.
    bool installed = false;
    auto done = run_install(progress, plan, name, version, rights, installed);
    // The build is the application's own: recorded under the version discovery reads from its
    // folder, so that it lists as managed (also when what its install left could not all be
    // removed). The series row a caller may add names no discovered build on its own.
    if (installed)
        if (auto found = houdini::discovery::try_validate_houdini_path(plan.install_dir))
            record_managed_installation(found->version, found->build_number, RecordFailures::Logged);
    return done;
}

}  // namespace vo::commands::sidefx
