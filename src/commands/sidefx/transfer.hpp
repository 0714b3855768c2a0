#pragma once
// Streaming one file from a download host to disk: installers and symbol
// archives. A client of its own (no credentials, no headers of the
// application's), redirects followed up to 10, connect limit 30 s and no
// overall limit; a transfer that stays below one byte per second for the
// stall limit ends, so a silent host cannot hold it forever.
//
// The file is created (truncated) only once the host answered 2xx, written
// through an 8 KiB buffer, and removed again on every failure and on a
// cancel: a failed transfer never leaves a partial file behind.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::sidefx::transfer {

struct Limits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::seconds stall{60};
};
// The limits in effect: the defaults until a test shortens them.
[[nodiscard]] Limits limits();
void set_limits(Limits limits);

enum class Failure {
    ClientBuild,  // no HTTP client could be made
    Request,      // no answer arrived
    Status,       // the final answer was not 2xx
    Create,       // the file could not be created
    Stream,       // the body broke off (or stalled)
    Write,        // a write to the file failed
    Flush,        // the last write-out failed
    Cancelled,    // the cancel flag was set
};

struct TransferError {
    Failure kind;
    std::string cause;         // the system's or the HTTP client's text
    std::uint16_t status = 0;  // Failure::Status
};

struct Request {
    std::string url;
    std::filesystem::path file;
    const std::atomic<bool>* cancel = nullptr;
    // The final answer began: its Content-Length when it gave one.
    std::function<void(std::optional<std::uint64_t> length)> on_start;
    // A chunk is on its way to the file (already written to the buffer).
    std::function<void(std::string_view chunk)> on_chunk;
};

// The number of body bytes written.
[[nodiscard]] std::expected<std::uint64_t, TransferError> fetch_to_file(const Request& request);

}  // namespace vo::commands::sidefx::transfer
