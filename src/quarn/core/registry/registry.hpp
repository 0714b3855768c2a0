#pragma once
// What every package registry shares: the record of one published build,
// its platform tag, a search answer, the error of every registry operation,
// the `Registry` interface, and the choice of the build for this host.
//
//   // In a registry: read the builds of one version, then pick one.
//   auto builds = vo::foundation::json::read_text<std::vector<RegistryEntry>>(body);
//   if (!builds) return
//   std::unexpected(RegistryError{RegistryError::ParseError{builds.error().to_string()}}); auto chosen =
//   select_build_for_host(*builds, name, version); if (!chosen) return std::unexpected(chosen.error());
//   return **chosen;                                   // a copy of the chosen entry

#include "foundation/json/json_reader.hpp"
#include "quarn/package/io_error.hpp"
#include "quarn/package/platform.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::core {

namespace json = vo::foundation::json;
using package::Platform;

// The platform a build is made for. Any text reads into a tag: the six
// concrete names are Known, "universal" is Universal, everything else (other
// spellings and cases included) is kept as Other.
struct PlatformTag {
    struct Known {
        Platform platform;
        friend bool operator==(const Known& a, const Known& b) { return a.platform == b.platform; }
    };
    struct Universal {
        friend bool operator==(const Universal&, const Universal&) = default;
    };
    struct Other {
        std::string text;
        friend bool operator==(const Other&, const Other&) = default;
    };
    std::variant<Universal, Known, Other> value;  // default: Universal

    [[nodiscard]] static PlatformTag from_text(std::string_view text);
    // Universal, or an Other tag spelling "universal" in any letter case.
    [[nodiscard]] bool is_universal() const;
    // The concrete platform of a Known tag.
    [[nodiscard]] std::optional<Platform> known() const;
    // The platform's name, "universal", or the kept text.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const PlatformTag&, const PlatformTag&) = default;
};

// One published build of one package version, read from a JSON object with
// exactly these keys (others skipped; a key twice, a missing required key or a
// wrongly typed value fails the whole record).
struct RegistryEntry {
    std::string name;  // "creator/slug"
    std::string vers;
    std::optional<std::string> cksum;  // "sha256:<hex>" or bare hex; see PackageSource
    std::string dl;
    std::optional<std::string> sig;  // carried, never interpreted here
    std::optional<std::string> kid;
    std::optional<std::string> houdini_compat;
    std::optional<PlatformTag> platform;
    bool yanked = false;  // absent is false; null is a type error
    std::optional<std::string> description;
    std::optional<std::string> author;
    std::optional<std::string> created_at;

    friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// One registry's answer to a search. `total` is what the registry reports and
// need not equal the number of packages.
struct SearchResults {
    std::vector<RegistryEntry> packages;
    std::uint64_t total = 0;

    friend bool operator==(const SearchResults&, const SearchResults&) = default;
};

json::Result<void> read_json(const json::Value& value, PlatformTag& out);
json::Result<void> read_json(const json::Value& value, RegistryEntry& out);
json::Result<void> read_json(const json::Value& value, SearchResults& out);

// The error of every registry operation.
struct RegistryError {
    struct PackageNotFound {
        std::string name;
    };
    struct VersionNotFound {
        std::string name;
        std::string version;
    };
    struct NoCompatibleBuild {
        std::string name;
        std::string version;
        std::string host;
    };
    // The HTTP client's error, as its own text. `status` is the error status
    // of an answer that came; none when no answer came at all (no connection,
    // time limit, TLS).
    struct NetworkError {
        std::string source;
        std::optional<std::uint16_t> status;
    };
    struct ParseError {
        std::string message;
        // The answer's body stopped coming until the request's time limit ran
        // out: the registry gave no whole answer.
        bool time_limit_reached = false;
    };
    struct Io {
        package::IoOp op;
    };
    struct GitError {
        std::string message;
    };
    struct ChecksumMismatch {
        std::string name;
        std::string version;
        std::string expected;
        std::string actual;
    };
    // A dependency pins a registry name that no configured registry has.
    struct UnknownRegistry {
        std::string name;
    };

    std::variant<PackageNotFound, VersionNotFound, NoCompatibleBuild, NetworkError, ParseError, Io, GitError,
                 ChecksumMismatch, UnknownRegistry>
        error;

    // The user-facing text of the case.
    [[nodiscard]] std::string message() const;
    // The case name with its fields: `VersionNotFound { name: "a/b", version: "1" }`.
    [[nodiscard]] std::string debug() const;
    // The underlying failure for error-chain reports: the HTTP client's text
    // (NetworkError) or the operating system's (Io); none for the rest.
    [[nodiscard]] std::optional<std::string> cause() const;
    // PackageNotFound or VersionNotFound: the registry set tries the next registry.
    [[nodiscard]] bool is_not_found() const;

    template <class Case>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<Case>(error);
    }
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// A package registry. Registries are shared read-only: every operation leaves
// the object unchanged and may run on several threads at once. Operations
// block on the network or the disk, so callers run them on the blocking pool.
class Registry {
public:
    virtual ~Registry() = default;

    // Packages matching `query`. An unreachable registry answers NetworkError,
    // which the registry set records before going on to the next.
    [[nodiscard]] virtual RegistryResult<SearchResults> search(std::string_view query) const = 0;
    // Every build of every version of "creator/slug", in registry order.
    // PackageNotFound or an empty list both send the set to the next registry.
    [[nodiscard]] virtual RegistryResult<std::vector<RegistryEntry>> get_versions(std::string_view name) const = 0;
    // The build of one version chosen for this host (`select_build_for_host`).
    // PackageNotFound and VersionNotFound send the set on; every other error,
    // NoCompatibleBuild included, ends the lookup.
    [[nodiscard]] virtual RegistryResult<RegistryEntry> get_version(std::string_view name,
                                                                    std::string_view version) const = 0;
    // Brings cached registry data up to date.
    [[nodiscard]] virtual RegistryResult<void> refresh() const = 0;
    // The configured name.
    [[nodiscard]] virtual std::string_view name() const = 0;
};

// The host's platform text for messages: the concrete platform's name, or
// "<os>-<arch>" on a system that is none of them.
[[nodiscard]] std::string host_platform_text(std::optional<Platform> host);
// Platform::current(), or none on a system that is none of the six.
[[nodiscard]] std::optional<Platform> host_platform();

// The build for `host`: the first entry tagged exactly with the host's
// platform, else the first entry whose tag is absent or universal (list order
// decides between those), else NoCompatibleBuild. Yanked builds count like
// any other. The result points into `builds`.
[[nodiscard]] RegistryResult<const RegistryEntry*> select_build_for(std::optional<Platform> host,
                                                                    std::span<const RegistryEntry> builds,
                                                                    std::string_view name, std::string_view version);
// `select_build_for(host_platform(), ...)`.
[[nodiscard]] RegistryResult<const RegistryEntry*> select_build_for_host(std::span<const RegistryEntry> builds,
                                                                         std::string_view name,
                                                                         std::string_view version);

}  // namespace quarn::core
