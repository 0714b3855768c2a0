/*
 * Builds the contents of a new package in memory: a manifest with default values, its TOML text
 * and the skeleton files. PackageManifest::create fills in the starting values, and
 * PackageTemplate::create turns a finished manifest into relative paths mapped to whole texts,
 * taking `quarn.toml` from generate_manifest_toml. A manifest meant for the full layout has to
 * pass validation first, since failing to derive its package file is a panic and not a returned
 * error.
 */
#include "quarn/package/template.hpp"

#include "foundation/log/panic.hpp"

namespace quarn::package {

namespace {

// The fallbacks for description and license appear in this text alone; the manifest itself keeps
// its missing values.
std::string readme(const PackageManifest& manifest) {
    const auto& info = manifest.package;
    const std::string lines[] = {
        "# " + info.name,
        "",
        info.description.value_or("A Houdini package"),
        "",
        "## Installation",
        "",
        "Install using QUARN:",
        "",
        "```bash",
        "quarn add " + info.path.str(),
        "```",
        "",
        "## Usage",
        "",
        "This package provides Houdini assets and tools for enhanced workflow capabilities.",
        "",
        "## Development",
        "",
        "### Building",
        "",
        "```bash",
        "quarn run build",
        "```",
        "",
        "### Testing",
        "",
        "```bash",
        "quarn run test",
        "```",
        "",
        "## License",
        "",
        info.license.value_or("MIT"),
    };
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// The pieces join with nothing between them, so each has to carry its own line breaks, and a blank
// line between sections needs `\n\n`.
constexpr std::string_view kGitignore =
    "# "
    "Python\n__pycache__/\n*.py[cod]\n*$py.class\n*.so\n.Python\nbuild/\ndevelop-eggs/\ndist/\ndownloads/"
    "\neggs/\n"
    ".eggs/\nlib/\nlib64/\nparts/\nsdist/\nvar/\nwheels/\n*.egg-info/\n.installed.cfg\n*.egg\nMANIFEST\n\n"
    "# Houdini\n*.hip.bak\n*.hipnc.bak\n*.hiplc.bak\nbackup/\n*.log\n\n"
    "# QUARN\n.quarn/\n*.quarn-lock\n\n"
    "# IDE\n.vscode/\n.idea/\n*.swp\n*.swo\n\n"
    "# OS\n.DS_Store\nThumbs.db\n";

constexpr std::string_view kPythonModule =
    "\"\"\"\nHoudini package Python module.\n\"\"\"\n\n__version__ = \"1.0.0\"\n";

}  // namespace

PackageManifest PackageManifest::create(PackagePath path, std::string name, std::string version,
                                        std::optional<std::string> description, std::vector<std::string> authors,
                                        std::optional<std::string> license) {
    PackageManifest out;
    out.package.path = std::move(path);
    out.package.name = std::move(name);
    out.package.version = std::move(version);
    out.package.description = std::move(description);
    out.package.authors = std::move(authors);
    out.package.license = std::move(license);
    out.package.readme = "README.md";
    out.package.keywords = {"houdini"};
    auto houdini = HoudiniRange::parse("^21");
    // The range is a constant, so a parse failure would be a programming error and not bad input.
    if (!houdini) vo::foundation::panic("default range is well-formed");
    out.compat.houdini = std::move(*houdini);
    return out;
}

// The call order is the section order in the file, because TomlEmitter prints tables in the order
// they were begun. Moving a call moves its section.
std::string PackageTemplate::generate_manifest_toml(const PackageManifest& manifest) {
    TomlEmitter doc;
    write_package_info(doc, manifest.package);
    write_compat(doc, manifest.compat);
    write_stage(doc, manifest.stage);
    write_registries(doc, manifest.registries);
    DependencySpec::write_field(doc, manifest.dependencies);
    PythonDependencySpec::write_field(doc, manifest.python_dependencies);
    ManifestEnvEntry::write_field(doc, manifest.runtime);
    write_scripts(doc, manifest.scripts);
    if (!manifest.operators.empty()) write_operators(doc, manifest.operators);
    return doc.finish();
}

PackageTemplate PackageTemplate::create(const PackageManifest& manifest, TemplateLayout layout) {
    PackageTemplate out;
    out.files.emplace("quarn.toml", generate_manifest_toml(manifest));
    // The bare layout stops before the package file is derived, so it leaves `directories` empty
    // and cannot reach the panic below.
    if (layout == TemplateLayout::Bare) return out;

    out.directories = {"otls", "python", "scripts", "presets", "config", "tests"};
    auto package = manifest.generate_houdini_package();
    if (!package) vo::foundation::panic("template manifest passes validate()");
    out.files.emplace("package.json", package->to_json_text());
    out.files.emplace("README.md", readme(manifest));
    out.files.emplace(".gitignore", std::string(kGitignore));
    out.files.emplace("python/__init__.py", std::string(kPythonModule));
    // Version control keeps no empty folder; the python folder has its module.
    for (const auto* folder : {"otls", "scripts", "presets", "config", "tests"}) {
        out.files.emplace(std::string(folder) + "/.gitkeep", "");
    }
    return out;
}

}  // namespace quarn::package
