/*
 * Turns folders on disk into versioned installation records, and turns an install's path back into
 * the program to start. Scans and single-path checks meet in found_at, which locates the bundle or
 * install root, resolves its canonical path and settles a version; a candidate that fails at
 * locating or versioning yields nothing. A scan carries the set of canonical locations already met
 * and the output list through its calls, and the two must stay a pair. Managed flags come last,
 * from database rows. The macOS and Linux layouts are separate branches chosen at run time, so a
 * change to one may need its counterpart in the other.
 */
#include "commands/houdini/discovery.hpp"

#include "commands/houdini/platform_paths.hpp"
#include "commands/houdini/version.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/houdini.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

namespace vo::commands::houdini {

namespace fs = std::filesystem;
using model::ErrorCode;

namespace {

using foundation::utf8::display_path;

// A search path typed with a trailing "/" still names its folder.
fs::path without_trailing_separator(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    // By here "/opt/hfs20.5/" has become "/opt/hfs20.5": its filename was empty and its parent was
    // the same path without the separator. The root "/" has no filename either, but it has no
    // relative part, which ends the loop instead of repeating on a path that is its own parent.
    return p;
}

// The programs that make a bundle a Houdini installation, in the order tried.
constexpr std::array<std::string_view, 5> kBundlePrograms = {"Houdini FX", "Houdini Indie", "Houdini Core", "Houdini",
                                                             "houdini"};

// The programs that make a Linux folder an install root, in the order an
// automatic launch tries them: "houdini" picks the licence it finds.
constexpr std::array<std::string_view, 5> kLinuxPrograms = {"houdini", "houdinifx", "houdinicore", "hindie",
                                                            "happrentice"};

// Any other host platform takes the bundle layout in the branches that test this.
bool on_linux() { return model::host_platform() == model::project::Platform::Linux; }

fs::path version_header(const fs::path& root) { return root / "toolkit" / "include" / "SYS" / "SYS_Version.h"; }

// The error_code form turns a missing or unreadable path into false instead of an exception. Links
// are followed, so a link to a folder counts as one.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// One execute bit, whether for owner, group or others, is enough: mode 0755 passes and 0644 does
// not.
bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (st.permissions() & any_exec) != fs::perms::none;
}

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A folder the SideFX installers made: an edition program in bin/ and the
// toolkit's version header.
bool is_linux_install_root(const fs::path& p) {
    // The header is tested first, so an ordinary folder is refused before the five program
    // lookups.
    if (!is_folder(p) || !is_plain_file(version_header(p))) return false;
    for (auto program : kLinuxPrograms)
        if (is_executable_file(p / "bin" / program)) return true;
    return false;
}

// Calls `fn` with each entry of `dir` in listing order; a folder that cannot
// be listed gives nothing, and listing stops at an entry that cannot be read.
void for_each_entry(const fs::path& dir, const std::function<void(const fs::path&)>& fn) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // increment(ec) reports a read failure through ec; the ++ of a range-for would throw it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        // The callback cannot end the listing, so a caller that wants the first match keeps its
        // own variable and ignores later entries.
        fn(it->path());
    }
}

// Looks at the entry itself, where the helpers above look through a link at its target.
bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(p, ec);
}

// Never an installation: a build being installed, or one an uninstall moved aside.
bool is_staging_name(const fs::path& entry) {
    const std::string name = entry.filename().native();
    return name.starts_with(kInstallStagingPrefix) || is_uninstall_remains_name(name);
}

// The entry's name when it is UTF-8 text.
std::optional<std::string> utf8_name(const fs::path& entry) {
    std::string name = entry.filename().native();
    // An invalid name is refused, not repaired. A scan then skips the entry, while found_at can
    // still take the version from the metadata.
    if (!foundation::utf8::is_valid(name)) return std::nullopt;
    return name;
}

// Case matters here: "Houdini FX 20.5.332.app" passes and "houdini.app" does not.
bool is_houdini_bundle_name(std::string_view name) {
    return name.find("Houdini") != std::string_view::npos && name.ends_with(".app");
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A failed read and text that is not UTF-8 look alike to the caller: both give nullopt.
std::optional<std::string> read_text(const fs::path& p) {
    auto bytes = foundation::read_regular_file(p, foundation::kTextFileBound);
    if (!bytes || !foundation::utf8::is_valid(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// A plain text search, so the spacing must match the marker exactly: #define SYS_VERSION_FULL
// "20.5.332" gives 20.5.332, and a second space before the quote gives nothing.
std::optional<std::string> header_version(std::string_view text) {
    constexpr std::string_view kMarker = "#define SYS_VERSION_FULL \"";
    auto at = text.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(at + kMarker.size());
    auto close = rest.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    auto value = foundation::text::trim_ascii(rest.substr(0, close));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> plist_version(std::string_view text) {
    auto key = text.find("<key>CFBundleVersion</key>");
    if (key == std::string_view::npos) return std::nullopt;
    // Searching from the key onward skips the strings of earlier keys.
    auto open = text.find("<string>", key);
    if (open == std::string_view::npos) return std::nullopt;
    open += std::string_view("<string>").size();
    auto close = text.find("</string>", open);
    if (close == std::string_view::npos) return std::nullopt;
    auto value = foundation::text::trim_ascii(text.substr(open, close - open));
    // Only a value that starts with a digit counts: "20.5.332" is kept, while "Houdini 20.5" is
    // refused so that the caller can try its next property list.
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    return std::string(value);
}

// The order is the order of preference, because read_metadata_version returns the first version it
// can read: the bundle's own hfs folder, then the sibling framework's Current, then its other
// versions.
std::vector<fs::path> resource_roots(const fs::path& bundle) {
    std::vector<fs::path> roots{bundle / "Contents" / "Resources" / "hfs"};
    // A bare relative name has no parent and the root is its own parent; neither has a sibling
    // Frameworks folder to look in.
    if (!bundle.has_parent_path() || bundle.parent_path() == bundle) return roots;
    const fs::path versions = bundle.parent_path() / "Frameworks" / "Houdini.framework" / "Versions";
    roots.push_back(versions / "Current" / "Resources");
    for_each_entry(versions, [&](const fs::path& entry) {
        if (entry.filename() != "Current") roots.push_back(entry / "Resources");
    });
    return roots;
}

// Best effort: when the database cannot be opened or read, the list stays as it was. Rows are
// matched on the version string, so the records must have their versions before this runs.
void mark_managed(std::vector<FoundInstallation>& list) {
    auto conn = db::open_connection();
    if (!conn) return;
    auto managed = db::houdini::list_managed_installations(*conn);
    if (!managed) return;
    for (auto& found : list)
        for (const auto& row : *managed)
            if (row.version == found.record.version) found.record.managed = true;
}

// The installation at or below `path`: its record, its canonical location,
// and the bundle found as a link when it was reached through one.
std::optional<FoundInstallation> found_at(const fs::path& path) {
    // The separator has to go first: "X.app/" has an empty extension, so find_executable would not
    // recognise it as a bundle, and a link written with a trailing slash would be seen as its
    // target.
    auto bundle = discovery::find_executable(without_trailing_separator(path));
    if (!bundle || is_staging_name(*bundle)) return std::nullopt;
    FoundInstallation found;
    // Must come before canonical(), which replaces the link with its target. If canonical() fails,
    // the path as found stays the location.
    if (is_link(*bundle)) found.links.push_back(*bundle);
    found.location = *bundle;
    std::error_code ec;
    if (auto canonical = fs::canonical(*bundle, ec); !ec) found.location = std::move(canonical);

    // The name is read from the resolved location, so for a link "hfs20.5" to "hfs20.5.332" it is
    // the longer name that gets parsed.
    std::optional<std::string> name_version;
    if (auto name = utf8_name(found.location))
        if (auto parsed = version::parse_version_build(*name)) name_version = parsed->first;
    // Either source may be missing. When no version is chosen, the candidate is dropped instead of
    // being listed without one.
    auto chosen = version::choose_version(name_version, discovery::read_metadata_version(found.location));
    if (!chosen) return std::nullopt;
    // The chosen text may come from the metadata and not from the name, so it is parsed here to
    // split off the build number.
    auto parsed = version::parse_version_build(*chosen);
    if (!parsed) return std::nullopt;

    HoudiniInstallation& record = found.record;
    record.version = std::move(parsed->first);
    record.build_number = std::move(parsed->second);
    record.path = display_path(found.location);
    record.platform = std::string(model::project::to_string(model::host_platform()));
    return found;
}

}  // namespace

bool is_uninstall_remains_name(std::string_view name) {
    if (!name.starts_with('.')) return false;
    // In ".hfs20.5.332.removing-0123456789abcdef" the marker is found at 12 and leaves a suffix of
    // 16 digits. Taking the last marker lets the build's own name contain the same text.
    const auto at = name.rfind(kUninstallRemainsMarker);
    // Position 0 means the leading dot belongs to the marker itself, with no build name before it.
    if (at == std::string_view::npos || at == 0) return false;
    const auto suffix = name.substr(at + kUninstallRemainsMarker.size());
    return suffix.size() == kUninstallRemainsSuffixLength && std::all_of(suffix.begin(), suffix.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void scan_search_dir(const fs::path& dir, bool all_entries, std::set<fs::path>& seen,
                     std::vector<FoundInstallation>& out) {
    const bool linux_layout = on_linux();
    for_each_entry(dir, [&](const fs::path& entry) {
        // Must come before the entry is looked into. In the bundle layout found_at tests the name
        // of the bundle it finds, not of the folder around it, so a staged bundle would otherwise
        // be listed.
        if (is_staging_name(entry)) return;
        auto name = utf8_name(entry);
        if (!name) return;
        if (linux_layout) {
            // Install roots sit directly in the folder: nothing deeper.
            const std::string lower = ascii_lower(*name);
            if (all_entries || lower.starts_with("houdini") || lower.starts_with("hfs"))
                discovery::try_add_install(entry, seen, out);
            return;
        }
        if (is_houdini_bundle_name(*name)) {
            discovery::try_add_install(entry, seen, out);
            // A bundle is a folder too; returning here keeps the scan from searching inside it.
            return;
        }
        const std::string lower = ascii_lower(*name);
        if (all_entries || lower.starts_with("houdini") || lower.starts_with("hfs"))
            discovery::try_add_install(entry, seen, out);
        // Goes on even when the entry was just added, because try_add_install takes at most one
        // bundle from a folder. A version folder can hold "Houdini FX 20.5.332.app" beside
        // "Houdini Core 20.5.332.app"; the one already taken is caught by `seen`.
        if (!is_folder(entry)) return;
        for_each_entry(entry, [&](const fs::path& child) {
            if (is_staging_name(child)) return;
            auto child_name = utf8_name(child);
            if (child_name && is_houdini_bundle_name(*child_name)) discovery::try_add_install(child, seen, out);
        });
    });
}

std::vector<FoundInstallation> find_houdini_installations() {
    // Shared by the fixed roots and the search paths, so an install reachable from both is listed
    // once, at its first place.
    std::set<fs::path> seen;
    std::vector<FoundInstallation> out;
    for (const auto& root : platform_paths().install_roots) scan_search_dir(root, false, seen, out);
    for (const auto& text : settings::houdini_search_paths()) {
        const fs::path dir = without_trailing_separator(text);
        // A search path may name one install or a folder of them. The scan that follows can meet
        // the same install again, and `seen` absorbs the repeat.
        discovery::try_add_install(dir, seen, out);
        scan_search_dir(dir, true, seen, out);
    }
    mark_managed(out);
    return out;
}

std::expected<std::vector<HoudiniInstallation>, AppError> discover_houdini_installations() {
    std::vector<HoudiniInstallation> out;
    // Location and links are dropped here. Nothing in this function returns an error, so the
    // caller gets a list that may be empty.
    for (auto& found : find_houdini_installations()) out.push_back(std::move(found.record));
    return out;
}

std::expected<HoudiniInstallation, AppError> validate_houdini_installation(std::string_view path) {
    auto canonical = foundation::paths::validate_user_path(path);
    // A path that validate_user_path refuses is reported as an internal error with its text; a
    // usable path without an install gets the Houdini error below.
    if (!canonical) return std::unexpected(AppError(ErrorCode::InternalError, canonical.error()));
    auto record = discovery::try_validate_houdini_path(*canonical);
    if (!record) return std::unexpected(AppError::houdini("Not a Houdini installation: " + display_path(*canonical)));
    return std::move(*record);
}

}  // namespace vo::commands::houdini

namespace vo::commands::houdini::discovery {

void try_add_install(const fs::path& path, std::set<fs::path>& seen, std::vector<FoundInstallation>& out) {
    auto found = found_at(path);
    if (!found) return;
    // Identity is the folder's bytes: two folders whose names differ only in
    // bytes that are not UTF-8 are two installations.
    if (seen.insert(found->location).second) {
        out.push_back(std::move(*found));
        return;
    }
    // Only a repeat gets here. If "/opt/hfs20.5.332" was listed and the link "/opt/hfs20.5" comes
    // next, the one entry gains that link. This needs the same `seen` and `out` that recorded the
    // first find.
    for (auto& known : out) {
        if (known.location != found->location) continue;
        for (auto& link : found->links)
            if (std::find(known.links.begin(), known.links.end(), link) == known.links.end())
                known.links.push_back(link);
        return;
    }
}

std::optional<HoudiniInstallation> try_validate_houdini_path(const fs::path& path) {
    auto found = found_at(path);
    if (!found) return std::nullopt;
    return std::move(found->record);
}

std::optional<fs::path> find_executable(const fs::path& path) {
    if (!is_folder(path)) return std::nullopt;
    if (on_linux()) {
        if (is_linux_install_root(path)) return path;
        std::optional<fs::path> found;
        for_each_entry(path, [&](const fs::path& entry) {
            // First in listing order, which the filesystem decides and which need not be by name
            // or version.
            if (!found && !is_staging_name(entry) && is_linux_install_root(entry)) found = entry;
        });
        return found;
    }
    if (path.extension() == ".app") {
        for (auto program : kBundlePrograms)
            if (is_executable_file(path / "Contents" / "MacOS" / program)) return path;
    }
    // A folder ending in ".app" without a known program also gets here and is searched like any
    // other folder.
    std::optional<fs::path> found;
    for_each_entry(path, [&](const fs::path& entry) {
        // Recursion enters only ".app" entries, so a plain folder is searched for bundles one
        // level down.
        if (!found && !is_staging_name(entry) && entry.extension() == ".app") found = find_executable(entry);
    });
    return found;
}

std::optional<std::string> read_metadata_version(const fs::path& bundle) {
    if (on_linux()) {
        auto text = read_text(version_header(bundle));
        return text ? header_version(*text) : std::nullopt;
    }
    const auto roots = resource_roots(bundle);
    for (const auto& root : roots) {
        auto text = read_text(root / "toolkit" / "include" / "SYS" / "SYS_Version.h");
        if (!text) continue;
        if (auto v = header_version(*text)) return v;
    }
    // Property lists are read only after no header gave a version, so a header in the sibling
    // framework outranks the bundle's own Info.plist.
    std::vector<fs::path> plists{bundle / "Contents" / "Info.plist"};
    for (const auto& root : roots) plists.push_back(root / "Info.plist");
    for (const auto& plist : plists) {
        auto text = read_text(plist);
        if (!text) continue;
        if (auto v = plist_version(*text)) return v;
    }
    return std::nullopt;
}

std::expected<fs::path, AppError> hython_for_install(const fs::path& install) {
    if (on_linux()) {
        const fs::path hython = install / "bin" / "hython";
        if (path_exists(hython)) return hython;
        return std::unexpected(
            AppError::houdini(fmt::format("Could not find hython for the Houdini install at {} (looked for {})",
                                          display_path(install), display_path(hython))));
    }
    if (!install.has_parent_path() || install.parent_path() == install)
        return std::unexpected(AppError::houdini(
            fmt::format("Houdini install root {} has no parent directory to locate hython", display_path(install))));
    // For "Houdini20.5.332/Houdini FX 20.5.332.app" this starts from "Houdini20.5.332", so sibling
    // bundles share one hython.
    const fs::path hython = install.parent_path() / "Frameworks" / "Houdini.framework" / "Versions" / "Current" /
                            "Resources" / "bin" / "hython";
    if (path_exists(hython)) return hython;
    return std::unexpected(
        AppError::houdini(fmt::format("Could not find hython for the Houdini install at {} (looked for {})",
                                      display_path(install), display_path(hython))));
}

std::vector<std::string_view> edition_programs(db::HoudiniEdition edition) {
    switch (edition) {
        case db::HoudiniEdition::Core: return {"houdinicore"};
        case db::HoudiniEdition::Fx: return {"houdinifx", "houdini"};
        case db::HoudiniEdition::Indie: return {"hindie"};
        case db::HoudiniEdition::Apprentice: return {"happrentice"};
        case db::HoudiniEdition::Auto: break;
    }
    // Auto leaves the switch and gets the whole table. The views point at string literals, so they
    // stay valid after the vector is copied or gone.
    return {kLinuxPrograms.begin(), kLinuxPrograms.end()};
}

std::expected<fs::path, AppError> executable_for_install(const fs::path& install, db::HoudiniEdition edition) {
    if (on_linux()) {
        // Every edition's program lives in the one install's bin/.
        const fs::path bin = install / "bin";
        for (auto program : edition_programs(edition))
            if (auto exe = bin / program; path_exists(exe)) return exe;
        // Auto needs its own message: app_name gives it "Houdini (auto)", which is no edition the
        // user could install.
        if (edition == db::HoudiniEdition::Auto)
            return std::unexpected(AppError::houdini("Could not find Houdini executable in " + display_path(install)));
        return std::unexpected(
            AppError::houdini(fmt::format("{} is not installed for this Houdini version (looked under {}). "
                                          "Install it from the SideFX launcher, "
                                          "or pick a different edition.",
                                          app_name(edition), display_path(bin))));
    }
    // Auto stays inside the given bundle; a named edition instead looks among the bundles beside
    // it.
    if (edition == db::HoudiniEdition::Auto) {
        for (auto program : kBundlePrograms)
            if (auto exe = install / "Contents" / "MacOS" / program; path_exists(exe)) return exe;
        return std::unexpected(AppError::houdini("Could not find Houdini executable in " + display_path(install)));
    }
    if (!install.has_parent_path() || install.parent_path() == install)
        return std::unexpected(
            AppError::houdini("Cannot resolve the Houdini version directory for " + display_path(install)));
    const fs::path folder = install.parent_path();
    const std::string_view app = app_name(edition);

    std::optional<fs::path> bundle;
    for_each_entry(folder, [&](const fs::path& entry) {
        if (bundle) return;
        auto name = utf8_name(entry);
        // A prefix test, because the bundle name can carry a version: "Houdini Core 20.5.332.app"
        // matches "Houdini Core".
        if (name && name->ends_with(".app") && name->starts_with(app) && is_folder(entry)) bundle = entry;
    });
    if (!bundle)
        return std::unexpected(
            AppError::houdini(fmt::format("{} is not installed for this Houdini version (looked under {}). "
                                          "Install it from the SideFX launcher, "
                                          "or pick a different edition.",
                                          app, display_path(folder))));

    for (auto program : edition_programs(edition))
        if (auto exe = *bundle / "Contents" / "MacOS" / program; path_exists(exe)) return exe;
    // Kept apart from the "not installed" error, since here the edition's bundle exists and only
    // its program is absent.
    return std::unexpected(AppError::houdini(
        fmt::format("Found the {} app bundle at {} but no launcher binary inside it.", app, display_path(*bundle))));
}

}  // namespace vo::commands::houdini::discovery
