#include "quarn/core/project/project_error.hpp"

#include "quarn/config/debug_path.hpp"

#include <fmt/format.h>

#include <utility>

namespace quarn::core {

namespace {

ProjectError of(ProjectError::Kind kind) {
    ProjectError e;
    e.kind = kind;
    return e;
}

std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

ProjectError ProjectError::from_io(package::IoOp op) {
    auto e = of(Kind::Io);
    e.io = std::move(op);
    return e;
}
ProjectError ProjectError::from_manifest(package::ManifestLoadError error) {
    auto e = of(Kind::Manifest);
    e.manifest = std::move(error);
    return e;
}
ProjectError ProjectError::from_storage(StorageError error) {
    auto e = of(Kind::Storage);
    e.storage = std::move(error);
    return e;
}
ProjectError ProjectError::from_fetch(FetchError error) {
    auto e = of(Kind::Fetch);
    e.fetch = std::move(error);
    return e;
}
ProjectError ProjectError::from_source(PackageSourceError error) {
    auto e = of(Kind::InvalidPackageSource);
    e.source_error = std::move(error);
    return e;
}
ProjectError ProjectError::no_registries(std::string name, std::string version_req) {
    auto e = of(Kind::NoRegistriesConfigured);
    e.name = std::move(name);
    e.version_req = std::move(version_req);
    return e;
}
ProjectError ProjectError::registry_resolution(std::string name, std::string version_req, RegistryError error) {
    auto e = of(Kind::RegistryResolution);
    e.name = std::move(name);
    e.version_req = std::move(version_req);
    e.registry = std::move(error);
    return e;
}
ProjectError ProjectError::registry_configuration(RegistryError error) {
    auto e = of(Kind::RegistryConfiguration);
    e.registry = std::move(error);
    return e;
}
ProjectError ProjectError::python_resolution(std::string message) {
    auto e = of(Kind::PythonResolution);
    e.text = std::move(message);
    return e;
}
ProjectError ProjectError::serialize(std::filesystem::path path, std::string json_error) {
    auto e = of(Kind::HoudiniManifestSerialize);
    e.path = std::move(path);
    e.text = std::move(json_error);
    return e;
}
ProjectError ProjectError::missing_required_env(std::string var, std::string package) {
    auto e = of(Kind::MissingRequiredEnv);
    e.var = std::move(var);
    e.package = std::move(package);
    return e;
}
ProjectError ProjectError::invalid_env_expression(std::string var, std::string package, std::string message) {
    auto e = of(Kind::InvalidEnvExpression);
    e.var = std::move(var);
    e.package = std::move(package);
    e.detail = std::move(message);
    return e;
}
ProjectError ProjectError::env_not_ready(std::string message) {
    auto e = of(Kind::PackageEnvNotReady);
    e.text = std::move(message);
    return e;
}
ProjectError ProjectError::task_panicked() {
    auto e = of(Kind::TaskPanicked);
    e.text = "dependency install task panicked";
    return e;
}

std::string ProjectError::message() const {
    switch (kind) {
        case Kind::Io: return io.message();
        case Kind::Manifest: return manifest ? manifest->message() : std::string();
        case Kind::HoudiniManifestSerialize:
            return fmt::format("Failed to serialise Houdini manifest at {}", path.string());
        case Kind::Storage: return storage ? storage->message() : std::string();
        case Kind::Fetch: return fetch ? fetch->message() : std::string();
        case Kind::InvalidPackageSource: return source_error ? source_error->message() : std::string();
        case Kind::NoRegistriesConfigured:
            return fmt::format(
                "Cannot install {} {}: no package registries are configured. Run 'quarn registry add <url>' to "
                "add one.",
                name, version_req);
        case Kind::RegistryResolution: return fmt::format("Failed to resolve {} {} from registry", name, version_req);
        case Kind::RegistryConfiguration: return "Invalid registry configuration";
        case Kind::PythonResolution: return "Python dependency resolution failed";
        case Kind::MissingRequiredEnv:
            return fmt::format(
                "Required env var '{}' for package '{}' has no value. Set it in this project's [runtime] section "
                "in quarn.toml.",
                var, package);
        case Kind::InvalidEnvExpression:
            return fmt::format("Invalid conditional value for env var '{}' in package '{}': {}", var, package, detail);
        case Kind::PackageEnvNotReady: return text;
        case Kind::TaskPanicked: return text;
    }
    return {};
}

std::optional<std::string> ProjectError::cause() const {
    switch (kind) {
        case Kind::Io: return io.source ? std::optional(io.source.message()) : std::nullopt;
        case Kind::HoudiniManifestSerialize: return text;
        case Kind::RegistryResolution:
        case Kind::RegistryConfiguration: return registry ? std::optional(registry->message()) : std::nullopt;
        case Kind::PythonResolution: return text;
        case Kind::Fetch:
            if (fetch && fetch->io) return fetch->io.message();
            return std::nullopt;
        case Kind::Manifest:
            if (manifest && manifest->kind == package::ManifestLoadError::Kind::Read) return manifest->io_message;
            return std::nullopt;
        default: return std::nullopt;
    }
}

std::string ProjectError::debug() const {
    switch (kind) {
        case Kind::Io: return fmt::format("Io({})", debug_text(io.message()));
        case Kind::Manifest: return fmt::format("Manifest({})", debug_text(message()));
        case Kind::HoudiniManifestSerialize:
            return fmt::format("HoudiniManifestSerialize {{ path: {}, source: {} }}", config::debug_path(path),
                               debug_text(text));
        case Kind::Storage: return fmt::format("Storage({})", debug_text(message()));
        case Kind::Fetch: return fmt::format("Fetch({})", fetch ? fetch->debug() : std::string());
        case Kind::InvalidPackageSource:
            return fmt::format("InvalidPackageSource({})", source_error ? source_error->debug() : std::string());
        case Kind::NoRegistriesConfigured:
            return fmt::format("NoRegistriesConfigured {{ name: {}, version_req: {} }}", debug_text(name),
                               debug_text(version_req));
        case Kind::RegistryResolution:
            return fmt::format("RegistryResolution {{ name: {}, version_req: {}, source: {} }}", debug_text(name),
                               debug_text(version_req), registry ? registry->debug() : std::string());
        case Kind::RegistryConfiguration:
            return fmt::format("RegistryConfiguration({})", registry ? registry->debug() : std::string());
        case Kind::PythonResolution: return fmt::format("PythonResolution({})", debug_text(text));
        case Kind::MissingRequiredEnv:
            return fmt::format("MissingRequiredEnv {{ var: {}, package: {} }}", debug_text(var), debug_text(package));
        case Kind::InvalidEnvExpression:
            return fmt::format("InvalidEnvExpression {{ var: {}, package: {}, message: {} }}", debug_text(var),
                               debug_text(package), debug_text(detail));
        case Kind::PackageEnvNotReady: return fmt::format("PackageEnvNotReady({})", debug_text(text));
        case Kind::TaskPanicked: return fmt::format("TaskPanicked({})", debug_text(text));
    }
    return {};
}

}  // namespace quarn::core
