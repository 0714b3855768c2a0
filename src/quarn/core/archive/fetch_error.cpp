/*
 * Builds I/O errors and turns an archive failure into text, either as a sentence by message() or
 * as the kind with its fields by debug(). Both choose by kind: status is read just for
 * DownloadFailed, expected and actual just for ChecksumMismatch, and the other kinds show their
 * text alone.
 */
#include "quarn/core/archive/fetch_error.hpp"

#include <fmt/format.h>

namespace quarn::core {

FetchError FetchError::io_error(Kind kind, std::error_code ec) {
    FetchError e;
    e.kind = kind;
    e.io = ec;
    // A refusal of the file reader ("not a regular file") has no OS number.
    const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
    e.text = os ? fmt::format("{} (os error {})", ec.message(), ec.value()) : ec.message();
    return e;
}

// The generic io_error code fills `io`, so a test of that field still sees a failure; the text is
// kept as given, with no number.
FetchError FetchError::io_text(std::string text) {
    FetchError e;
    e.kind = Kind::IoError;
    e.io = std::make_error_code(std::errc::io_error);
    e.text = std::move(text);
    return e;
}

std::string FetchError::message() const {
    switch (kind) {
        case Kind::HttpError: return "HTTP request failed: " + text;
        case Kind::DownloadFailed: return fmt::format("Failed to download archive: HTTP {} - {}", status, text);
        case Kind::CacheDirectoryError: return "Failed to create cache directory: " + text;
        case Kind::CacheProbeError: return "Failed to probe cache path: " + text;
        case Kind::WriteError: return "Failed to write archive to disk: " + text;
        case Kind::ExtractionError: return "Failed to extract archive: " + text;
        case Kind::PathTraversalDetected: return "Archive contains path traversal attempt: " + text;
        case Kind::InvalidSource: return "Invalid package source: " + text;
        case Kind::IoError: return "IO error: " + text;
        case Kind::ChecksumMismatch: return fmt::format("Checksum mismatch: expected {}, got {}", expected, actual);
    }
    return text;
}

std::string FetchError::debug() const {
    // Indexed by the enum's value, so the names must keep the order of Kind.
    static constexpr const char* kNames[] = {
        "HttpError",       "DownloadFailed",        "CacheDirectoryError", "CacheProbeError", "WriteError",
        "ExtractionError", "PathTraversalDetected", "InvalidSource",       "IoError",         "ChecksumMismatch"};
    const char* name = kNames[static_cast<int>(kind)];
    switch (kind) {
        case Kind::DownloadFailed: return fmt::format("{} {{ status: {}, message: {:?} }}", name, status, text);
        case Kind::ChecksumMismatch:
            return fmt::format("{} {{ expected: {:?}, actual: {:?} }}", name, expected, actual);
        default: return fmt::format("{}({:?})", name, text);
    }
}

}  // namespace quarn::core
