#pragma once
// Finding the Houdini installations on disk and the programs inside them: on
// macOS application bundles, on Linux the install roots the SideFX installers
// make ("hfs<version>" with bin/ and the toolkit), as the host platform
// decides. Discovery never fails: whatever cannot be read is skipped.

#include "commands/houdini/installation.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::houdini {

using model::AppError;

// Every bundle under the fixed roots, then under each search path (the path
// itself first), once per canonical path, in the order found; `managed` set
// from the managed-installation rows.
[[nodiscard]] std::expected<std::vector<HoudiniInstallation>, AppError> discover_houdini_installations();

// One installation as discovery found it on disk. The record's `path` is text
// for display (bytes that are not UTF-8 replaced); `location` is the folder's
// own bytes, the one to act on; `links` are the symbolic links through which
// discovery also reached it ("/opt/hfs20.5" for "/opt/hfs20.5.332").
struct FoundInstallation {
    HoudiniInstallation record;
    std::filesystem::path location;
    std::vector<std::filesystem::path> links;
};

// What discover_houdini_installations lists, with each install's location
// and links.
[[nodiscard]] std::vector<FoundInstallation> find_houdini_installations();

// Folders the installers stage a build in beside its install target
// (".vostrelle-install-hfs<version>"): never an installation, whatever they hold.
inline constexpr std::string_view kInstallStagingPrefix = ".vostrelle-install-";

// An uninstall first moves the build aside in its own folder, under a hidden
// name of this form, and deletes it there: what an interrupted uninstall
// leaves is never an installation, and the next start removes it.
inline constexpr std::string_view kUninstallRemainsMarker = ".removing-";
inline constexpr std::size_t kUninstallRemainsSuffixLength = 16;  // lower-case hex digits

// ".<name>.removing-<16 hex digits>": a build an uninstall moved aside.
[[nodiscard]] bool is_uninstall_remains_name(std::string_view name);

// The record of the bundle at or below a folder the user picked ("Not a
// Houdini installation: {}" when there is none). Nothing is stored.
[[nodiscard]] std::expected<HoudiniInstallation, AppError> validate_houdini_installation(std::string_view path);

// Scans one folder: bundles named "…Houdini….app", other entries when
// `all_entries` (else only "houdini…" and "hfs…" names), and the Houdini
// bundles one level inside each folder entry. On Linux only the entries
// themselves (install roots are not nested).
void scan_search_dir(const std::filesystem::path& dir, bool all_entries, std::set<std::filesystem::path>& seen,
                     std::vector<FoundInstallation>& out);

}  // namespace vo::commands::houdini

namespace vo::commands::houdini::discovery {

// Appends the record of `path` unless its bundle is already in `seen` (by
// its canonical bytes); a link to a bundle already found is noted as one of
// its links.
void try_add_install(const std::filesystem::path& path, std::set<std::filesystem::path>& seen,
                     std::vector<FoundInstallation>& out);

[[nodiscard]] std::optional<HoudiniInstallation> try_validate_houdini_path(const std::filesystem::path& path);

// The bundle at or below `path` whose Contents/MacOS holds an executable
// Houdini program (the bundle, not the program). On Linux: `path` itself
// when it is an install root, else its first entry that is one.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(const std::filesystem::path& path);

// The version that the toolkit's version header or a property list of the
// bundle (on Linux: the install root's version header) states.
[[nodiscard]] std::optional<std::string> read_metadata_version(const std::filesystem::path& bundle);

// The programs an edition is launched with, in the order tried (Auto: every
// edition's, "houdini" first); one table for macOS bundles and Linux bin/.
[[nodiscard]] std::vector<std::string_view> edition_programs(db::HoudiniEdition edition);

// hython of the version folder that holds the bundle (Linux: bin/hython).
[[nodiscard]] std::expected<std::filesystem::path, AppError> hython_for_install(const std::filesystem::path& install);

// The program to start for an edition: the bundle's own for Auto, else the
// edition's sibling bundle in the same version folder. On Linux the
// edition's program in the install's bin/.
[[nodiscard]] std::expected<std::filesystem::path, AppError> executable_for_install(
    const std::filesystem::path& install, db::HoudiniEdition edition);

}  // namespace vo::commands::houdini::discovery
