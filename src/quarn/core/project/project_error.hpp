#pragma once
// The error of every project operation: the Houdini package files of a
// project, its dependency sync and listing, and package-env scripts.
//
// Cases that wrap another module's error (Io, Manifest, Storage, Fetch,
// InvalidPackageSource) show that error's message unchanged.

#include "quarn/core/archive/fetch_error.hpp"
#include "quarn/core/registry/package_source.hpp"
#include "quarn/core/registry/registry.hpp"
#include "quarn/core/store/store.hpp"
#include "quarn/package/io_error.hpp"
#include "quarn/package/manifest.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quarn::core {

struct ProjectError {
    enum class Kind {
        Io,
        Manifest,
        HoudiniManifestSerialize,
        Storage,
        Fetch,
        InvalidPackageSource,
        NoRegistriesConfigured,
        RegistryResolution,
        RegistryConfiguration,
        PythonResolution,
        MissingRequiredEnv,
        InvalidEnvExpression,
        PackageEnvNotReady,
        // An install task ended without a result (it threw).
        TaskPanicked,
    };

    Kind kind = Kind::Io;
    package::IoOp io;                                    // Io
    std::optional<package::ManifestLoadError> manifest;  // Manifest
    std::optional<StorageError> storage;                 // Storage
    std::optional<FetchError> fetch;                     // Fetch
    std::optional<PackageSourceError> source_error;      // InvalidPackageSource
    std::optional<RegistryError> registry;               // RegistryResolution, RegistryConfiguration
    std::filesystem::path path;                          // HoudiniManifestSerialize
    // HoudiniManifestSerialize: the JSON writer's text; PythonResolution: the
    // Python error's text; PackageEnvNotReady: the whole message.
    std::string text;
    std::string name;         // NoRegistriesConfigured, RegistryResolution
    std::string version_req;  // NoRegistriesConfigured, RegistryResolution
    std::string var;          // MissingRequiredEnv, InvalidEnvExpression
    std::string package;      // MissingRequiredEnv, InvalidEnvExpression
    std::string detail;       // InvalidEnvExpression: the expression error's text

    [[nodiscard]] static ProjectError from_io(package::IoOp op);
    [[nodiscard]] static ProjectError from_manifest(package::ManifestLoadError error);
    [[nodiscard]] static ProjectError from_storage(StorageError error);
    [[nodiscard]] static ProjectError from_fetch(FetchError error);
    [[nodiscard]] static ProjectError from_source(PackageSourceError error);
    [[nodiscard]] static ProjectError no_registries(std::string name, std::string version_req);
    [[nodiscard]] static ProjectError registry_resolution(std::string name, std::string version_req,
                                                          RegistryError error);
    [[nodiscard]] static ProjectError registry_configuration(RegistryError error);
    [[nodiscard]] static ProjectError python_resolution(std::string message);
    [[nodiscard]] static ProjectError serialize(std::filesystem::path path, std::string json_error);
    [[nodiscard]] static ProjectError missing_required_env(std::string var, std::string package);
    [[nodiscard]] static ProjectError invalid_env_expression(std::string var, std::string package, std::string message);
    [[nodiscard]] static ProjectError env_not_ready(std::string message);
    [[nodiscard]] static ProjectError task_panicked();

    // The display text.
    [[nodiscard]] std::string message() const;
    // The underlying failure's text, when the case reports one.
    [[nodiscard]] std::optional<std::string> cause() const;
    // The case name with its fields: `MissingRequiredEnv { var: "A", package: "b" }`.
    [[nodiscard]] std::string debug() const;
};

}  // namespace quarn::core
