#pragma once
// Where to download one package version from, handed from registry
// resolution to the archive fetcher, with the registry's checksum normalised.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

struct PackageSourceError {
    enum class Kind { InvalidUrl, InvalidVersion, UnsupportedChecksum };
    Kind kind;
    // A description (InvalidUrl, InvalidVersion) or the checksum exactly as given.
    std::string text;

    // "Invalid URL: {}", "Invalid version: {}", "Unsupported checksum format '{}': expected ..."
    [[nodiscard]] std::string message() const;
    // The case name with the text in parentheses: `InvalidUrl("...")`.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const PackageSourceError&, const PackageSourceError&) = default;
};

// "sha256:" + 64 hex digits, or 64 bare hex digits (either case) -> the 64
// digits in lower case; anything else is UnsupportedChecksum with the text.
[[nodiscard]] std::expected<std::string, PackageSourceError> normalize_checksum(std::string_view text);

struct PackageSource {
    std::string url;                      // begins "https://" or "http://"
    std::string version;                  // non-empty, no leading or trailing '.'
    std::optional<std::string> checksum;  // 64 lower-case hex digits

    // Validates the URL's scheme, then the version; no checksum.
    [[nodiscard]] static std::expected<PackageSource, PackageSourceError> create(std::string url, std::string version);
    // Sets the normalised checksum; none keeps whatever the source had.
    [[nodiscard]] static std::expected<PackageSource, PackageSourceError> with_registry_checksum(
        PackageSource source, const std::optional<std::string>& checksum);

    friend bool operator==(const PackageSource&, const PackageSource&) = default;
};

}  // namespace quarn::core
