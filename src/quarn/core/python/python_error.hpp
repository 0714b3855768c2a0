#pragma once
// The one error of all Python-environment work: the uv tool, requirement
// resolution and the virtual environments. A message prints only its own
// words; an underlying I/O, HTTP, JSON or archive error is its cause.

#include "quarn/package/io_error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quarn::core::python {

namespace error_case {

struct Io {
    package::IoOp op;  // message and cause are the IoOp's
};
struct HomeDirNotFound {};
struct UnsupportedPlatform {};
struct UvDownload {
    std::string url;
    std::string source;  // the HTTP client's (or the checksum check's) error text
};
struct UvDownloadStatus {
    std::string url;
    std::uint16_t status = 0;
};
struct UnknownArchiveFormat {
    std::string url;
};
struct Zip {
    std::string source;
};
struct UvBinaryNotInArchive {};
struct UvBinaryMissing {
    std::filesystem::path path;
};
struct UvCommand {
    std::string context;
    std::string stderr_text;  // uv's whole standard error, untrimmed
};
struct InvalidPythonVersion {
    std::string input;
    std::string reason;
};
struct HoudiniVersionParse {
    std::string input;
};
struct UnsupportedHoudiniVersion {
    std::string version;
};
struct DependencyVersionConflict {
    std::string package;
    std::string existing;
    std::string requested;
};
struct PythonVersionConflict {
    std::string existing;
    std::string requested;
};
struct RequirementsFile {
    std::string_view op;  // "create" or "write"
    std::string source;   // the I/O error's text
};
struct NonUtf8Path {
    std::filesystem::path path;
};
struct VenvVerification {
    std::filesystem::path site_packages;
};
struct MetadataParse {
    std::filesystem::path path;
    std::string source;  // the JSON reader's message
};
struct MetadataSerialize {
    std::string source;
};
struct TaskJoin {
    std::string source;
};
// A requirement line that is not a valid Python requirement; it is never
// written to a requirements file.
struct InvalidRequirement {
    std::string requirement;
    std::string reason;
};

}  // namespace error_case

class PythonError {
public:
    // In declaration order; the index is the case number.
    using Case = std::variant<error_case::Io, error_case::HomeDirNotFound, error_case::UnsupportedPlatform,
                              error_case::UvDownload, error_case::UvDownloadStatus, error_case::UnknownArchiveFormat,
                              error_case::Zip, error_case::UvBinaryNotInArchive, error_case::UvBinaryMissing,
                              error_case::UvCommand, error_case::InvalidPythonVersion, error_case::HoudiniVersionParse,
                              error_case::UnsupportedHoudiniVersion, error_case::DependencyVersionConflict,
                              error_case::PythonVersionConflict, error_case::RequirementsFile, error_case::NonUtf8Path,
                              error_case::VenvVerification, error_case::MetadataParse, error_case::MetadataSerialize,
                              error_case::TaskJoin, error_case::InvalidRequirement>;

    template <typename C>
    requires std::is_constructible_v<Case, C&&> PythonError(C&& c)
        : value(std::forward<C>(c)) {}  // NOLINT: a case converts to the error

    [[nodiscard]] static PythonError io(std::string_view op, const std::filesystem::path& path,
                                        std::error_code source) {
        return error_case::Io{package::IoOp::wrap(op, path, source)};
    }

    template <typename C>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<C>(value);
    }
    template <typename C>
    [[nodiscard]] const C* as() const {
        return std::get_if<C>(&value);
    }

    // The user-facing text of the case, never its cause.
    [[nodiscard]] std::string message() const;
    // The underlying error's text, when the case has one.
    [[nodiscard]] std::optional<std::string> cause() const;
    // The message followed by ": " and the cause, when there is one.
    [[nodiscard]] std::string chain() const;
    // "UvCommand { context: \"…\", stderr: \"…\" }"
    [[nodiscard]] std::string debug() const;

    // A uv failure named after the caller's step: a UvCommand takes `context`
    // as its new context and keeps its stderr; every other case is unchanged.
    [[nodiscard]] PythonError uv_context(std::string context) &&;

    Case value;
};

}  // namespace quarn::core::python

template <>
struct fmt::formatter<quarn::core::python::PythonError> : fmt::formatter<std::string_view> {
    auto format(const quarn::core::python::PythonError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
