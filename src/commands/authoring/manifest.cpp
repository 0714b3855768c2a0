/*
 * Turns quarn.toml into the flat fields the authoring forms use and writes edited fields back. The
 * Houdini requirement passes through in both directions: its text is split into a minimum and a
 * maximum for the form, then joined again and parsed when either one is edited. An update reads
 * the manifest, changes a copy in memory, generates the whole text and writes it last. The package
 * path and the range are parsed before that write, so an edit refused for either leaves the file
 * as it was.
 */
#include "commands/authoring/manifest.hpp"

#include "commands/quarn/manifest_errors.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "quarn/package/read_manifest.hpp"
#include "quarn/package/template.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace vo::commands::authoring {

namespace fs = std::filesystem;
namespace log = foundation::log;
namespace pkg = ::quarn::package;
using model::ErrorCode;

namespace {

constexpr std::string_view kManifestTarget = "vostrelle_desktop_lib::commands::creator::manifest";

// Treating an empty string as absent is what lets an edit clear a bound: the empty text replaces
// the old value, and build_range then skips it.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

MinMax range_to_min_max(std::string_view requirement) {
    // The minimum comes from the library's own reading of the requirement; the loop below looks
    // only for the maximum.
    MinMax out{pkg::env_value::houdini_req_lower_bound(requirement), std::nullopt};
    std::string_view rest = requirement;
    while (true) {
        const auto comma = rest.find(',');
        // Without a further comma the count is npos and the piece is all that remains. For
        // ">=20.0, <21.0" the first piece ">=20.0" is passed over, and the second, trimmed to
        // "<21.0", gives "21.0".
        const std::string_view piece = vo::foundation::text::trim_ascii(rest.substr(0, comma));
        if (piece.starts_with("<")) {
            // "<=" also starts with "<", so it has to be told apart here or its "=" would stay in
            // the maximum.
            const std::size_t skip = piece.starts_with("<=") ? 2 : 1;
            out.second = std::string(vo::foundation::text::trim_ascii(piece.substr(skip)));
            break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// Only joins text, so "20.0" and "21.0" give ">=20.0, <21.0". Whether the bounds are versions is
// settled when range_from_min_max parses the result.
std::optional<std::string> build_range(const std::optional<std::string>& min, const std::optional<std::string>& max) {
    if (present(min) && present(max)) return fmt::format(">={}, <{}", *min, *max);
    if (present(min)) return fmt::format(">={}", *min);
    if (present(max)) return fmt::format("<{}", *max);
    return std::nullopt;
}

PackageManifestInfo manifest_info(const pkg::PackageManifest& manifest) {
    // Values are given by position, so their order must follow the fields of PackageManifestInfo.
    // The bounds start empty and stay so when the manifest has no Houdini requirement.
    PackageManifestInfo info{manifest.package.path.str(),  manifest.package.name, manifest.package.version,
                             manifest.package.description, std::nullopt,          std::nullopt};
    if (manifest.compat.houdini) {
        std::tie(info.houdini_min, info.houdini_max) = range_to_min_max(manifest.compat.houdini->text());
    }
    return info;
}

// The two layers keep two cases apart: the outer error is a manifest that could not be read, the
// empty inner value a folder without one.
std::expected<std::optional<PackageManifestInfo>, AppError> read_package_manifest(std::string_view path) {
    auto manifest = pkg::manifest::read_manifest_opt(fs::path(path));
    if (!manifest) return std::unexpected(quarn::manifest_app_error(manifest.error()));
    if (!*manifest) return std::nullopt;
    return manifest_info(**manifest);
}

std::expected<std::optional<pkg::HoudiniRange>, AppError> range_from_min_max(const std::optional<std::string>& min,
                                                                             const std::optional<std::string>& max) {
    const auto text = build_range(min, max);
    // No bounds is a success with an empty value, which lets update_package_manifest drop the
    // requirement.
    if (!text) return std::nullopt;
    auto range = pkg::HoudiniRange::parse(*text);
    if (!range) {
        return std::unexpected(AppError(ErrorCode::ValidationError,
                                        fmt::format("Invalid Houdini range '{}': {}", *text, range.error().message())));
    }
    return std::move(*range);
}

std::expected<pkg::PackagePath, AppError> parse_package_path(const std::string& text) {
    auto path = pkg::PackagePath::create(text);
    if (!path) {
        return std::unexpected(AppError(ErrorCode::ValidationError,
                                        fmt::format("Invalid package path '{}': {}", text, path.error().message())));
    }
    return std::move(*path);
}

std::expected<PackageManifestInfo, AppError> update_package_manifest(std::string_view path, const ManifestEdit& edit) {
    // Unlike read_package_manifest, this needs an existing manifest, since the fields the edit
    // leaves out keep the values read here.
    auto read = pkg::manifest::read_manifest(fs::path(path));
    if (!read) return std::unexpected(quarn::manifest_app_error(read.error()));
    pkg::PackageManifest manifest = std::move(*read);

    if (edit.package_path) {
        auto parsed = parse_package_path(*edit.package_path);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        manifest.package.path = std::move(*parsed);
    }
    // An empty name or version is stored as given; only the description treats empty as removal.
    if (edit.name) manifest.package.name = *edit.name;
    if (edit.version) manifest.package.version = *edit.version;
    if (edit.description) {
        manifest.package.description =
            edit.description->empty() ? std::nullopt : std::optional<std::string>(*edit.description);
    }
    // When neither bound is edited the requirement is left alone, so its text is not rebuilt from
    // a minimum and a maximum.
    if (edit.houdini_min || edit.houdini_max) {
        auto [min, max] = manifest.compat.houdini ? range_to_min_max(manifest.compat.houdini->text()) : MinMax{};
        // The bound left out of the edit keeps its current value: ">=20.0, <21.0" with a new
        // maximum of "22.0" becomes ">=20.0, <22.0".
        if (edit.houdini_min) min = edit.houdini_min;
        if (edit.houdini_max) max = edit.houdini_max;
        auto range = range_from_min_max(min, max);
        if (!range) return std::unexpected(std::move(range.error()));
        // When both bounds end up empty, the range is empty as well and this removes the
        // requirement.
        manifest.compat.houdini = std::move(*range);
    }

    // Generated in full before the file is opened for writing, because the write truncates the old
    // contents.
    const std::string text = pkg::PackageTemplate::generate_manifest_toml(manifest);
    // Truncated and written in place, never replaced by a new file: in a
    // studio's shared folder a rename would hand the manifest to this user
    // with the default mode, and a folder where only the file is writable
    // could not be saved at all. A link, a FIFO or a folder at the name is
    // refused.
    if (auto written = foundation::write_file_in_place(fs::path(path) / "quarn.toml", text); !written) {
        return std::unexpected(AppError(ErrorCode::FilesystemError,
                                        fmt::format("Failed to write quarn.toml: {}", written.error().message())));
    }
    log::info(kManifestTarget, "Updated quarn.toml at {}", path);
    // The reply is made from the changed model; the file is not read again.
    return manifest_info(manifest);
}

}  // namespace vo::commands::authoring
