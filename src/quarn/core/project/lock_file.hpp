#pragma once
// `quarn.lock`: the exact version and origin of every package a project
// depends on. Lock files are written by other tools; this program only reads
// them, and reads every file that follows the format, whoever wrote it.
//
//   auto lock = LockFile::load(paths.lock_file);
//   if (!lock) return fail(lock.error().message());
//   for (const auto& [name, dep] : lock->dependencies) use(name, dep.version);   // byte order of names

#include "quarn/package/toml_file_error.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace quarn::core {

struct LockPackageInfo {
    std::string name;
    std::string version;
    friend bool operator==(const LockPackageInfo&, const LockPackageInfo&) = default;
};

// Where a locked package came from, tagged by `type` ("url" or "path").
struct LockedSource {
    struct Url {
        std::string url;
        std::string version;
        friend bool operator==(const Url&, const Url&) = default;
    };
    struct Path {
        std::filesystem::path path;
        friend bool operator==(const Path&, const Path&) = default;
    };
    std::variant<Url, Path> value;
    friend bool operator==(const LockedSource&, const LockedSource&) = default;
};

struct LockedDependency {
    std::string version;  // exact text, never parsed
    std::optional<std::string> checksum;
    LockedSource source;
    friend bool operator==(const LockedDependency&, const LockedDependency&) = default;
};

struct LockedPythonDependency {
    std::string version;
    friend bool operator==(const LockedPythonDependency&, const LockedPythonDependency&) = default;
};

struct LockMetadata {
    std::optional<std::string> generated_at;
    std::optional<std::string> quarn_version;
    std::optional<std::string> platform;
    friend bool operator==(const LockMetadata&, const LockMetadata&) = default;
};

struct LockError;

struct LockFile {
    LockPackageInfo package;
    // Keyed by package name, in ascending byte order of the names.
    std::map<std::string, LockedDependency> dependencies;
    std::map<std::string, LockedPythonDependency> python_dependencies;
    std::optional<LockMetadata> metadata;  // an empty table gives three absent fields

    // Reads the whole file. Nothing is interpreted or cross-checked; values
    // keep their exact text. Unknown keys are ignored at every level.
    [[nodiscard]] static std::expected<LockFile, LockError> load(const std::filesystem::path& path);

    friend bool operator==(const LockFile&, const LockFile&) = default;
};

struct LockError {
    // I/O case ("read TOML lock file") or parse case; never serialize.
    package::TomlFileError toml;
    [[nodiscard]] std::string message() const { return toml.message(); }
};

}  // namespace quarn::core
