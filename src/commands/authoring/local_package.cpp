/*
 * Inspects, scaffolds and packs a package folder on this machine. Inspection reads the folder's
 * manifest and describes a folder without one by its own name. Scaffolding builds a manifest from
 * the request and writes out the template made from it, unless a quarn.toml is already there.
 * Packing reads the manifest from disk, picks up an optional signing key, adds a generated Houdini
 * package file where the folder has none, and hands it all to the core packer. The calls share no
 * state in memory; the folder is what links them.
 */
#include "commands/authoring/local_package.hpp"

#include "commands/authoring/dev_packages.hpp"
#include "commands/authoring/manifest.hpp"
#include "commands/quarn/manifest_errors.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/pack/pack.hpp"
#include "quarn/package/read_manifest.hpp"
#include "quarn/package/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vo::commands::authoring {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace pkg = ::quarn::package;
using model::ErrorCode;

namespace {

constexpr std::string_view kLocalPackageTarget = "vostrelle_desktop_lib::commands::creator::local_package";

AppError error(ErrorCode code, std::string message) { return AppError(code, std::move(message)); }

// A failed lookup does not throw. Links are followed, so a link whose target is gone counts as
// absent.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// Writes the template's folders and files under `root`.
std::expected<void, std::error_code> write_template(const fs::path& root, const pkg::PackageTemplate& t) {
    std::error_code ec;
    for (const auto& dir : t.directories) {
        // A folder that already exists is no error here. The first failure ends the scaffold, and
        // whatever was written before it stays.
        fs::create_directories(root / dir, ec);
        if (ec) return std::unexpected(ec);
    }
    // Written in place: the folder is the creator's, perhaps a studio's shared
    // one, so a file already there keeps its owner and mode and nothing else
    // in the folder (a draft "README.md.tmp" say) is created or removed. A
    // link, a FIFO or a folder at a file's name fails the scaffold untouched.
    for (const auto& [relative, contents] : t.files) {
        const fs::path target = root / relative;
        // A file may lie in a folder that the template's directory list does not name.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec);
        if (auto written = foundation::write_file_in_place(target, contents); !written)
            return std::unexpected(written.error());
    }
    return {};
}

// The folder's own name as the path spells it: the last component that is not
// empty or ".", so "tools/" names "tools"; a path ending in ".." (or the root)
// names no folder of its own and gives "".
std::string final_component(std::string_view path) {
    std::string_view last;
    // For "work/tools/" the parts are "work", "tools" and "", so `last` ends as "tools". Where no
    // slash is left, find gives npos and min turns it into the path's size; `start` then moves
    // past the end and the loop stops. An empty path leaves `last` empty.
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") last = part;
        start = slash + 1;
    }
    return last == ".." ? std::string() : std::string(last);
}

}  // namespace

std::expected<LocalPackageInfo, AppError> validate_local_package(std::string_view path) {
    if (auto dir = require_directory(path); !dir) return std::unexpected(std::move(dir.error()));
    // There are three outcomes: an error, no manifest, or the manifest. Only the error fails the
    // call, so a manifest that cannot be read is not mistaken for a missing one, and a folder
    // without one still gets an answer.
    auto manifest = pkg::manifest::read_manifest_opt(fs::path(path));
    if (!manifest) return std::unexpected(quarn::manifest_app_error(manifest.error()));
    if (*manifest) {
        const auto& p = (*manifest)->package;
        return LocalPackageInfo{p.name, p.path.str(), p.version, p.description, std::string(path), true};
    }
    const std::string last = final_component(path);
    // A Linux file name can hold any bytes but a slash and a null, so a name that is not valid
    // UTF-8 becomes "unknown", as does a path such as ".." that gives no name. The closing false
    // tells the caller that the other values do not come from a manifest.
    const bool named = !last.empty() && foundation::utf8::is_valid(last);
    return LocalPackageInfo{named ? last : "unknown", "", "0.0.0", std::nullopt, std::string(path), false};
}

std::expected<LocalPackageInfo, AppError> init_package(const InitRequest& r) {
    const fs::path root(r.path);
    std::error_code ec;
    // An existing folder is accepted. A folder made here stays even if a later check refuses the
    // request.
    fs::create_directories(root, ec);
    if (ec)
        return std::unexpected(
            error(ErrorCode::FilesystemError, fmt::format("Failed to create directory: {}", ec.message())));
    // This has to come before write_template, which writes to files that are already there and
    // would not spare an existing manifest.
    if (entry_exists(root / "quarn.toml")) {
        return std::unexpected(error(ErrorCode::ValidationError, "quarn.toml already exists in this directory"));
    }
    // Settled once, so that the manifest and the returned record carry the same version.
    const std::string version = r.version.value_or("0.1.0");
    auto package_path = parse_package_path(r.package_path);
    if (!package_path) return std::unexpected(std::move(package_path.error()));
    auto manifest =
        pkg::PackageManifest::create(std::move(*package_path), r.name, version, r.description, {}, std::nullopt);
    auto range = range_from_min_max(r.houdini_min, r.houdini_max);
    if (!range) return std::unexpected(std::move(range.error()));
    // Without a range from the request, the manifest keeps the Houdini setting that create gave
    // it.
    if (*range) manifest.compat.houdini = std::move(**range);

    const auto layout = r.layout == Layout::Bare ? pkg::TemplateLayout::Bare : pkg::TemplateLayout::Full;
    if (auto written = write_template(root, pkg::PackageTemplate::create(manifest, layout)); !written) {
        return std::unexpected(error(ErrorCode::FilesystemError,
                                     fmt::format("Failed to create package structure: {}", written.error().message())));
    }
    log::info(kLocalPackageTarget, "Initialized new QUARN package '{}' ({}) at {}", r.name, r.package_path, r.path);
    return LocalPackageInfo{r.name, r.package_path, version, r.description, r.path, true};
}

std::expected<PackResult, AppError> pack_package(std::string_view path) {
    const fs::path folder(path);
    // Unlike the inspection, packing cannot go on without a manifest, so this reader has no empty
    // outcome to handle.
    auto read = pkg::manifest::read_manifest(folder);
    if (!read) {
        auto e = quarn::manifest_app_error(read.error());
        log::error(kLocalPackageTarget, "Pack failed: {} (at {})", e.message, path);
        return std::unexpected(std::move(e));
    }
    const pkg::PackageManifest& manifest = *read;

    auto archives = foundation::paths::archives_dir();
    if (!archives) return std::unexpected(error(ErrorCode::FilesystemError, archives.error().message()));
    std::error_code ec;
    fs::create_directories(*archives, ec);
    if (ec) {
        return std::unexpected(
            error(ErrorCode::FilesystemError, fmt::format("Failed to create archives directory: {}", ec.message())));
    }

    const auto home = foundation::paths::user_home_dir();
    if (!home) return std::unexpected(error(ErrorCode::InternalError, "Could not find home directory"));
    const fs::path key_file = *home / ".quarn" / "signing-key.bin";
    // Signing is optional. Without a key file the packer gets no key, and a file that fails to
    // load only causes a warning, so the pack goes on without a key in that case too. The "signed"
    // value in the log line below shows which it was.
    std::optional<::quarn::core::SigningKey> key;
    if (entry_exists(key_file)) {
        auto loaded = ::quarn::core::load_signing_key(key_file);
        if (loaded) {
            log::debug(kLocalPackageTarget, "Loaded signing key from {}", key_file.string());
            key = std::move(*loaded);
        } else {
            log::warn(kLocalPackageTarget, "Failed to load signing key: {}", loaded.error().message());
        }
    }

    std::optional<pkg::Platform> platform;
    // A package that lists no platforms is packed without one. Otherwise the archive gets the
    // platform of the machine doing the packing, not the entries of the list.
    if (!manifest.compat.platforms.empty()) platform = pkg::Platform::current();

    auto native = manifest.generate_houdini_native_package();
    if (!native) {
        return std::unexpected(
            error(ErrorCode::PackageError,
                  fmt::format("Failed to generate Houdini-native package.json: {}", native.error())));
    }
    ::quarn::core::PackExtras extras;
    extras.root_dir = std::string(manifest.package.slug());
    // A file of that name in the creator's folder takes precedence. The generated one is passed to
    // the packer as an extra and is not written to the folder.
    if (!entry_exists(folder / native->first))
        extras.injected_files.emplace_back(native->first, native->second.to_json_text());

    const std::string& name = manifest.package.path.str();
    const std::string& version = manifest.package.version;
    log::info(kLocalPackageTarget, "Packing package {}@{} from {} (platform={}, signed={}, injected_files={})", name,
              version, path, platform ? platform->to_string() : "none", key.has_value(), extras.injected_files.size());

    // The key is passed as a pointer into the local optional, null when there is none, so `key`
    // must live until the call returns. `extras` is moved from here, which is why the log line
    // that counts its files comes first.
    auto packed = ::quarn::core::pack(::quarn::core::PackRequest{
        folder, name, version, *archives, platform, manifest.stage, std::move(extras), key ? &*key : nullptr});
    if (!packed) {
        log::error(kLocalPackageTarget, "Pack failed for {}@{} at {}: {}", name, version, path,
                   packed.error().message());
        return std::unexpected(
            error(ErrorCode::PackageError, fmt::format("Failed to pack package: {}", packed.error().message())));
    }
    // The archive is already written at this point, so a failed size lookup does not fail the
    // pack; the size is then given as 0.
    const auto size = fs::file_size(packed->archive_path, ec);
    const std::uint64_t size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    // Converted once, so the log line and the returned record show the same text for the path.
    const std::string archive_path = foundation::utf8::from_lossy(packed->archive_path.string());
    log::info(kLocalPackageTarget, "Pack complete: {} ({} bytes, sha256: {})", archive_path, size_bytes,
              packed->sha256);
    return PackResult{archive_path, packed->sha256, packed->signature, packed->key_id, name, version, size_bytes};
}

}  // namespace vo::commands::authoring
