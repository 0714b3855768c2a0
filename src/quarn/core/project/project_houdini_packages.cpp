#include "quarn/core/project/project_houdini_packages.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/package/atomic_write.hpp"

#include <exception>
#include <set>
#include <system_error>
#include <utility>

namespace quarn::core::houdini_emit {

namespace fs = std::filesystem;
using package::EnvMethod;
using package::HoudiniEnvValue;
using package::HoudiniPackage;
using package::InstallSource;

namespace {

constexpr std::string_view kTarget = "quarn_core::project::houdini_emit";

std::string path_text(const fs::path& path) { return vo::foundation::utf8::from_lossy(path.native()); }

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool mentions_package_root(const package::ManifestEnvEntry& entry) {
    if (!entry.value) return false;
    if (const auto* plain = entry.value->plain()) return plain->find(kPackageRootToken) != std::string::npos;
    const auto* branches = entry.value->branches();
    if (branches == nullptr) return false;
    for (const auto& branch : *branches) {
        if (branch.set.find(kPackageRootToken) != std::string::npos) return true;
    }
    return false;
}

// Whatever is at the name now: a FIFO, a device or a file longer than `text`
// is not the same, and is never waited on or read past that length; the
// write then replaces it.
bool same_contents(const fs::path& file, std::string_view text) {
    const auto current = vo::foundation::read_regular_file(file, text.size());
    return current && *current == text;
}

std::expected<void, ProjectError> write_document(const fs::path& file, const HoudiniPackage& doc) {
    std::string text;
    try {
        text = doc.to_json_text();
    } catch (const std::exception& e) {
        return std::unexpected(ProjectError::serialize(file, e.what()));
    }
    // Unchanged bytes are left alone: a sync that changes nothing writes nothing.
    if (same_contents(file, text)) return {};
    if (auto written = package::atomic_write::atomic_write(file, text); !written) {
        return std::unexpected(ProjectError::from_io(written.error()));
    }
    return {};
}

}  // namespace

std::expected<HoudiniPackage, ProjectError> build_houdini_package(const InstalledPackage& pkg,
                                                                  const std::optional<std::string>& site_packages,
                                                                  const RuntimeMap& project_runtime) {
    const auto& manifest = pkg.manifest;
    const std::string root = path_text(pkg.path);

    HoudiniPackage doc;
    doc.hpath = std::vector<std::string>{root};

    std::vector<package::HoudiniEnvMap> env;
    auto add = [&env](std::string name, HoudiniEnvValue value) {
        env.push_back(package::HoudiniEnvMap{{std::move(name), std::move(value)}});
    };

    if (site_packages && !manifest.python_dependencies.empty()) {
        add("PYTHONPATH", HoudiniEnvValue::prepend(*site_packages));
    }
    if (auto python = pkg.path / "python"; exists_following_links(python)) {
        add("PYTHONPATH", HoudiniEnvValue::prepend(path_text(python)));
    }
    if (auto scripts = pkg.path / "scripts"; exists_following_links(scripts)) {
        add("HOUDINI_SCRIPT_PATH", HoudiniEnvValue::prepend(path_text(scripts)));
    }

    const std::string slug(pkg.slug());
    const package::Substitutions substitutions{{std::string(kPackageRootToken), root}};
    const auto source = pkg.dev ? InstallSource::Dev : InstallSource::Registry;
    // By variable name, as the manifest's tables read.
    for (const auto* item : manifest.runtime.by_key()) {
        const auto& [name, entry] = *item;
        const auto* project_entry = project_runtime.find(name);
        if (project_entry && project_entry->method == EnvMethod::Set) {
            // The project's value replaces the package's and lives in the overrides file.
            if (project_entry->value) continue;
            return std::unexpected(ProjectError::missing_required_env(name, slug));
        }
        if (!entry.value) {
            // A variable the package leaves for the project to supply.
            if (project_entry && project_entry->value) continue;
            return std::unexpected(ProjectError::missing_required_env(name, slug));
        }
        auto lowered = entry.lower(substitutions, source);
        if (!lowered)
            return std::unexpected(ProjectError::invalid_env_expression(name, slug, lowered.error().message()));
        if (*lowered) add(name, std::move(**lowered));
    }

    if (!env.empty()) doc.env = std::move(env);
    if (manifest.compat.houdini) doc.enable = manifest.compat.houdini->to_enable_expression();
    return doc;
}

std::expected<void, ProjectError> generate_houdini_manifest_with_python(const config::ProjectPaths& paths,
                                                                        const InstalledPackage& pkg,
                                                                        const std::optional<std::string>& site_packages,
                                                                        const RuntimeMap& project_runtime) {
    auto doc = build_houdini_package(pkg, site_packages, project_runtime);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const auto file = paths.package_manifest_path(pkg.manifest.package.path);
    if (auto written = write_document(file, *doc); !written) return written;
    vo::foundation::log::debug(kTarget, "Generated Houdini manifest for {}", pkg.slug());
    return {};
}

std::expected<void, ProjectError> write_project_overrides_manifest(const config::ProjectPaths& paths,
                                                                   const RuntimeMap& project_runtime) {
    const auto file = paths.packages_dir / kOverridesFileName;
    std::vector<package::HoudiniEnvMap> env;
    for (const auto* item : project_runtime.by_key()) {
        const auto& [name, entry] = *item;
        if (mentions_package_root(entry)) {
            vo::foundation::log::warn(kTarget,
                                      "project [runtime] override '{}' references $QUARN_PACKAGE_ROOT, which is "
                                      "undefined at project level and will expand to an empty string",
                                      name);
        }
        auto lowered = entry.lower({}, InstallSource::Registry);
        if (!lowered) {
            return std::unexpected(ProjectError::invalid_env_expression(name, "the project's quarn.toml [runtime]",
                                                                        lowered.error().message()));
        }
        if (*lowered) env.push_back(package::HoudiniEnvMap{{name, std::move(**lowered)}});
    }

    if (env.empty()) {
        std::error_code ec;
        if (fs::remove(file, ec)) {
            vo::foundation::log::debug(kTarget, "Removed project overrides manifest (nothing to emit)");
        } else if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(
                ProjectError::from_io(package::IoOp::wrap("remove project overrides manifest", file, ec)));
        }
        return {};
    }

    HoudiniPackage doc;
    doc.env = std::move(env);
    if (auto written = write_document(file, doc); !written) return written;
    vo::foundation::log::debug(kTarget, "Generated project overrides manifest");
    return {};
}

std::expected<void, ProjectError> sweep_stale_houdini_manifests(const config::ProjectPaths& paths,
                                                                const std::vector<InstalledPackage>& installed) {
    std::error_code ec;
    if (!fs::exists(fs::status(paths.packages_dir, ec))) return {};

    std::set<std::string, std::less<>> keep;
    for (const auto& pkg : installed) keep.insert(pkg.manifest.package.path.file_stem());

    fs::directory_iterator it(paths.packages_dir, ec);
    if (ec) {
        return std::unexpected(
            ProjectError::from_io(package::IoOp::wrap("read project packages directory", paths.packages_dir, ec)));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        std::error_code type_ec;
        if (!fs::is_regular_file(path, type_ec)) continue;
        const std::string name = path.filename().native();
        if (!vo::foundation::utf8::is_valid(name)) continue;
        if (name == kOverridesFileName) continue;
        if (!name.ends_with(".json")) continue;
        if (keep.contains(std::string_view(name).substr(0, name.size() - 5))) continue;
        std::error_code rm_ec;
        if (fs::remove(path, rm_ec)) {
            vo::foundation::log::debug(kTarget, "Removed stale Houdini manifest: {}", config::debug_path(path));
        } else if (rm_ec) {
            vo::foundation::log::warn(kTarget, "Failed to remove stale Houdini manifest {}: {}",
                                      config::debug_path(path), rm_ec.message());
        }
    }
    return {};
}

}  // namespace quarn::core::houdini_emit
