/*
 * Loads a package manifest in stages, each of which stops at its first failure. from_path checks
 * the path, reads the file up to a size bound, verifies the encoding and hands the text to
 * parse_manifest_str, which parses the document and has read_manifest_table fill the record from
 * its root. The stage that failed decides the error kind, and that kind decides which of the
 * error's other fields are filled and used by message().
 */
#include "quarn/package/manifest.hpp"

#include "quarn/package/path_util.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/text/utf8.hpp"

namespace quarn::package {

namespace manifest {

TomlResult<PackageManifest> read_manifest_table(const TomlValue& root) {
    static constexpr RecordField kFields[] = {
        {"package", true},       {"compat"},  {"stage"},   {"registries"}, {"dependencies"},
        {"python_dependencies"}, {"runtime"}, {"scripts"}, {"operators"},
    };
    static constexpr RecordShape kShape{"struct PackageManifest", kFields};
    PackageManifest out;
    auto ok = read_record(root, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        // The index is the position in kFields, so the table and the cases must change together. A
        // field added without its own case would fall into the default and be read as operators.
        switch (field) {
            case 0: return assign(out.package, PackageInfo::read(v));
            case 1: return assign(out.compat, read_compat(v));
            case 2: return assign(out.stage, StageConfig::read(v));
            case 3: return assign(out.registries, RegistryConfig::read_list(v));
            case 4: return assign(out.dependencies, DependencySpec::read_table(v));
            case 5: return assign(out.python_dependencies, PythonDependencySpec::read_table(v));
            case 6: return assign(out.runtime, ManifestEnvEntry::read_table(v));
            case 7: return assign(out.scripts, PackageScripts::read(v));
            default: return assign(out.operators, OperatorDecl::read_list(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<PackageManifest> parse_manifest_str(std::string_view text) {
    auto doc = parse_toml(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto manifest = read_manifest_table(doc->root);
    // The record reader sees only values, so the document adds its text to the error here, while
    // it is still in scope.
    if (!manifest) return std::unexpected(doc->attach(std::move(manifest.error())));
    return manifest;
}

}  // namespace manifest

std::expected<PackageManifest, ManifestLoadError> PackageManifest::from_path(const std::filesystem::path& path) {
    using Kind = ManifestLoadError::Kind;
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // Any error from status counts as not found, including a parent folder that may not be
    // searched. Later failures are reported as Read.
    if (ec) return std::unexpected(ManifestLoadError{Kind::NotFound, path, {}, {}, {}});
    auto text = vo::foundation::read_regular_file(path, vo::foundation::kTextFileBound);
    if (!text) return std::unexpected(ManifestLoadError{Kind::Read, path, text.error(), text.error().message(), {}});
    // There is no system error for bad encoding, so a matching code and text are supplied by hand.
    if (!vo::foundation::utf8::is_valid(*text)) {
        return std::unexpected(ManifestLoadError{Kind::Read,
                                                 path,
                                                 std::make_error_code(std::errc::illegal_byte_sequence),
                                                 "stream did not contain valid UTF-8",
                                                 {}});
    }
    auto manifest = manifest::parse_manifest_str(*text);
    if (!manifest) return std::unexpected(ManifestLoadError{Kind::Parse, path, {}, {}, std::move(manifest.error())});
    // The two results have different error types, so the manifest is moved out and wrapped anew.
    return std::move(*manifest);
}

std::string ManifestLoadError::message() const {
    const auto shown = path_util::display(path);
    switch (kind) {
        case Kind::NotFound: return "manifest not found: " + shown;
        case Kind::Read: return "failed to read manifest at " + shown + ": " + io_message;
        case Kind::Parse: return "failed to parse manifest at " + shown + ": " + toml.to_string();
    }
    return {};
}

}  // namespace quarn::package
