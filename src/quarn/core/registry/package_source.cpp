/*
 * Checks download descriptions before they are used and turns accepted checksums into one form.
 * PackageSource::create tests the URL's scheme and then the version, and leaves the checksum
 * unset. with_registry_checksum takes such a source and adds the digest that normalize_checksum
 * has checked and lower-cased. Failures come back as PackageSourceError values, which message()
 * and debug() turn into text.
 */
#include "quarn/core/registry/package_source.hpp"

#include <fmt/format.h>

namespace quarn::core {

namespace {
constexpr std::string_view kPrefix = "sha256:";
constexpr std::size_t kHexDigits = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::string PackageSourceError::message() const {
    switch (kind) {
        case Kind::InvalidUrl: return fmt::format("Invalid URL: {}", text);
        case Kind::InvalidVersion: return fmt::format("Invalid version: {}", text);
        case Kind::UnsupportedChecksum:
            return fmt::format("Unsupported checksum format '{}': expected 'sha256:<hex>' or a bare 64-char hex digest",
                               text);
    }
    return {};
}

std::string PackageSourceError::debug() const {
    // Indexed by the numeric value of Kind, so the names must stay in the order of the
    // enumerators.
    constexpr std::string_view kNames[] = {"InvalidUrl", "InvalidVersion", "UnsupportedChecksum"};
    return fmt::format("{}({:?})", kNames[static_cast<int>(kind)], text);
}

std::expected<std::string, PackageSourceError> normalize_checksum(std::string_view text) {
    // The prefix match is case-sensitive: "SHA256:" plus 64 digits stays whole, counts 71
    // characters and is refused.
    const std::string_view digest = text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
    bool ok = digest.size() == kHexDigits;
    for (char c : digest) ok = ok && is_hex(c);
    if (!ok)
        return std::unexpected(PackageSourceError{PackageSourceError::Kind::UnsupportedChecksum, std::string(text)});
    std::string out(digest);
    for (char& c : out) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::expected<PackageSource, PackageSourceError> PackageSource::create(std::string url, std::string version) {
    using Kind = PackageSourceError::Kind;
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return std::unexpected(
            PackageSourceError{Kind::InvalidUrl, fmt::format("URL must start with https:// or http://: {}", url)});
    }
    if (version.empty()) return std::unexpected(PackageSourceError{Kind::InvalidVersion, "Version cannot be empty"});
    // Looks at the two ends only: "1.0." is refused, "1..0" passes.
    if (version.starts_with('.') || version.ends_with('.')) {
        return std::unexpected(
            PackageSourceError{Kind::InvalidVersion, fmt::format("Version has invalid format: {}", version)});
    }
    return PackageSource{std::move(url), std::move(version), std::nullopt};
}

std::expected<PackageSource, PackageSourceError> PackageSource::with_registry_checksum(
    PackageSource source, const std::optional<std::string>& checksum) {
    // Without a registry checksum the source goes back unchanged, including a checksum it already
    // had.
    if (!checksum) return source;
    auto digest = normalize_checksum(*checksum);
    if (!digest) return std::unexpected(std::move(digest.error()));
    source.checksum = std::move(*digest);
    return source;
}

}  // namespace quarn::core
