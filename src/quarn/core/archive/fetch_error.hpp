#pragma once
// The error of every archive fetcher operation, archive extraction included.

#include <cstdint>
#include <string>
#include <system_error>

namespace quarn::core {

struct FetchError {
    enum class Kind {
        HttpError,
        DownloadFailed,
        CacheDirectoryError,
        CacheProbeError,
        WriteError,
        ExtractionError,
        PathTraversalDetected,
        InvalidSource,
        IoError,
        ChecksumMismatch,
    };

    Kind kind = Kind::IoError;
    // HttpError: the client's error; DownloadFailed: the message;
    // ExtractionError, PathTraversalDetected, InvalidSource: the text;
    // the I/O kinds: the error's text (the OS error's unless set otherwise).
    std::string text;
    std::error_code io;  // the I/O kinds: the cause
    std::uint16_t status = 0;
    std::string expected;
    std::string actual;

    [[nodiscard]] static FetchError io_error(Kind kind, std::error_code ec);
    [[nodiscard]] static FetchError io_error(std::error_code ec) { return io_error(Kind::IoError, ec); }
    // An I/O failure that has no OS error of its own ("Invalid checksum").
    [[nodiscard]] static FetchError io_text(std::string text);
    [[nodiscard]] static FetchError extraction(std::string text) { return {Kind::ExtractionError, std::move(text)}; }
    [[nodiscard]] static FetchError traversal(std::string path) {
        return {Kind::PathTraversalDetected, std::move(path)};
    }

    // "Failed to extract archive: …", "Checksum mismatch: expected …, got …", …
    [[nodiscard]] std::string message() const;
    // "ChecksumMismatch { expected: \"…\", actual: \"…\" }", "IoError(…)"
    [[nodiscard]] std::string debug() const;
};

}  // namespace quarn::core
