#pragma once
// The packer's one error: building the archive, its checksum and its
// signature.

#include "quarn/package/io_error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn::core {

struct PackError {
    enum class Kind {
        Io,             // "failed to {op} {path}"; the I/O error is the cause
        Zip,            // "Zip error: {}"
        SigningKey,     // "Invalid signing key: {}"
        IgnorePattern,  // "Ignore pattern error: {}"
        GlobPattern,    // "Invalid glob pattern: {}"
        PlaceTarget,    // "Invalid place target: {}"
        ArchiveName,    // "Invalid archive name: {}"
        StagePath,      // the stage's own refusal text, as is
        ArchiveEntry,   // "Invalid archive entry: {}"
    };

    Kind kind = Kind::Io;
    package::IoOp io;  // Io only
    std::string text;  // every other case

    [[nodiscard]] static PackError io_error(std::string_view op, const std::filesystem::path& path,
                                            std::error_code source) {
        return PackError{Kind::Io, package::IoOp::wrap(op, path, source), {}};
    }
    [[nodiscard]] static PackError with(Kind kind, std::string text) { return PackError{kind, {}, std::move(text)}; }

    [[nodiscard]] std::string message() const;
};

}  // namespace quarn::core
