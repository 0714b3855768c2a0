/*
 * Reads registry records from JSON, turns registry errors into text and picks the build that fits
 * a platform. A build's platform text becomes a PlatformTag, and select_build_for later asks that
 * tag whether it names the host or is universal. When no build fits, the selection returns a
 * RegistryError naming the host as host_platform_text spells it. The tag and the error are both
 * variants, so their text methods visit the active case.
 */
#include "quarn/core/registry/registry.hpp"

#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

namespace quarn::core {

namespace {

// Joins several lambdas into one callable with an overload for each variant case. std::visit needs
// a match for every alternative, so a case added to a variant without its lambda stops the build
// instead of going unnoticed.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The {:?} format adds the quotes and escapes special characters, so a name with a quote or line
// break stays readable on one line.
std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

// Chosen by the preprocessor, so it names the system the program was built for. Together with
// arch_name it serves host_platform_text when there is no concrete platform.
constexpr std::string_view os_name() {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#elif defined(__FreeBSD__)
    return "freebsd";
#elif defined(__NetBSD__)
    return "netbsd";
#elif defined(__OpenBSD__)
    return "openbsd";
#else
    return "unknown";
#endif
}

constexpr std::string_view arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    // The width test keeps 32-bit RISC-V out of this branch; it falls through to "unknown".
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

}  // namespace

// ---- PlatformTag -------------------------------------------------------------

PlatformTag PlatformTag::from_text(std::string_view text) {
    auto parsed = Platform::from_str(text);
    // Unrecognised text is not an error: it is kept as written, so one unfamiliar platform name
    // doesn't fail the record that holds it.
    if (!parsed) return PlatformTag{Other{std::string(text)}};
    // Platform has a Universal value of its own. It must not end up inside Known, because
    // is_universal() would then answer false and known() would offer it as a concrete platform.
    if (*parsed == Platform::Universal) return PlatformTag{Universal{}};
    return PlatformTag{Known{*parsed}};
}

bool PlatformTag::is_universal() const {
    if (std::holds_alternative<Universal>(value)) return true;
    const auto* other = std::get_if<Other>(&value);
    // Nine is the length of "universal". Checking it first keeps the indexing below in range and
    // rules out longer words that merely begin the same way.
    if (other == nullptr || other->text.size() != 9) return false;
    constexpr std::string_view kWord = "universal";
    for (std::size_t i = 0; i < kWord.size(); ++i) {
        char c = other->text[i];
        // Lowers ASCII letters only, independent of the locale, so a kept text such as "UNIVERSAL"
        // or "Universal" counts as universal.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

std::optional<Platform> PlatformTag::known() const {
    if (const auto* k = std::get_if<Known>(&value)) return k->platform;
    return std::nullopt;
}

std::string PlatformTag::to_string() const {
    return std::visit(
        Overloaded{[](const Known& k) { return k.platform.to_string(); },
                   [](const Universal&) { return std::string("universal"); }, [](const Other& o) { return o.text; }},
        value);
}

// ---- JSON records ------------------------------------------------------------

json::Result<void> read_json(const json::Value& value, PlatformTag& out) {
    std::string text;
    // On failure the reader's error is passed on and `out` keeps its previous value. Once the text
    // is read, the conversion to a tag cannot be refused.
    if (auto r = json::read_into(value, text); !r) return r;
    out = PlatformTag::from_text(text);
    return {};
}

json::Result<void> read_json(const json::Value& value, RegistryEntry& out) {
    // `yanked` is the one key read with a default, so a record without it still loads. For the
    // rest, the type of the member decides whether a key may be missing: the std::optional members
    // may, the plain strings may not.
    return json::read_struct(value, "RegistryEntry",
                             {
                                 json::field("name", out.name),
                                 json::field("vers", out.vers),
                                 json::field("cksum", out.cksum),
                                 json::field("dl", out.dl),
                                 json::field("sig", out.sig),
                                 json::field("kid", out.kid),
                                 json::field("houdini_compat", out.houdini_compat),
                                 json::field("platform", out.platform),
                                 json::field_or_default("yanked", out.yanked),
                                 json::field("description", out.description),
                                 json::field("author", out.author),
                                 json::field("created_at", out.created_at),
                             });
}

json::Result<void> read_json(const json::Value& value, SearchResults& out) {
    return json::read_struct(value, "SearchResults",
                             {json::field("packages", out.packages), json::field("total", out.total)});
}

// ---- RegistryError -----------------------------------------------------------

std::string RegistryError::message() const {
    return std::visit(
        Overloaded{
            [](const PackageNotFound& e) { return fmt::format("Package '{}' not found in registry", e.name); },
            [](const VersionNotFound& e) {
                return fmt::format("Version '{}' of package '{}' not found in registry", e.version, e.name);
            },
            [](const NoCompatibleBuild& e) {
                return fmt::format("Version '{}' of package '{}' has no build compatible with host platform '{}'",
                                   e.version, e.name, e.host);
            },
            [](const NetworkError& e) { return fmt::format("Failed to connect to registry: {}", e.source); },
            [](const ParseError& e) { return fmt::format("Failed to parse registry data: {}", e.message); },
            [](const Io& e) { return e.op.message(); },
            [](const GitError& e) { return fmt::format("Git operation failed: {}", e.message); },
            [](const ChecksumMismatch& e) {
                return fmt::format("Checksum mismatch for {}@{}: expected {}, got {}", e.name, e.version, e.expected,
                                   e.actual);
            },
            [](const UnknownRegistry& e) {
                // The name is used twice, once to say what is missing and once inside the
                // suggested command, so both arguments are needed.
                return fmt::format(
                    "Dependency pins registry '{}', which is not configured. Add it with `quarn registry add "
                    "<url> "
                    "--name {}`, or drop the `registry` key to resolve across all configured registries.",
                    e.name, e.name);
            },
        },
        error);
}

// Doubled braces print as single ones, giving for example `PackageNotFound { name: "a/b" }`.
// NetworkError's status and ParseError's time_limit_reached are not part of this text, so code
// that depends on them has to read the fields.
std::string RegistryError::debug() const {
    return std::visit(Overloaded{
                          [](const PackageNotFound& e) {
                              return fmt::format("PackageNotFound {{ name: {} }}", debug_quoted(e.name));
                          },
                          [](const VersionNotFound& e) {
                              return fmt::format("VersionNotFound {{ name: {}, version: {} }}", debug_quoted(e.name),
                                                 debug_quoted(e.version));
                          },
                          [](const NoCompatibleBuild& e) {
                              return fmt::format("NoCompatibleBuild {{ name: {}, version: {}, host: {} }}",
                                                 debug_quoted(e.name), debug_quoted(e.version), debug_quoted(e.host));
                          },
                          [](const NetworkError& e) { return fmt::format("NetworkError({})", debug_quoted(e.source)); },
                          [](const ParseError& e) { return fmt::format("ParseError({})", debug_quoted(e.message)); },
                          [](const Io& e) {
                              // The path and the system error are first turned into text and then
                              // quoted, so all three fields appear as strings.
                              return fmt::format("Io(IoOp {{ op: {}, path: {}, source: {} }})", debug_quoted(e.op.op),
                                                 debug_quoted(package::path_util::display(e.op.path)),
                                                 debug_quoted(e.op.source.message()));
                          },
                          [](const GitError& e) { return fmt::format("GitError({})", debug_quoted(e.message)); },
                          [](const ChecksumMismatch& e) {
                              return fmt::format(
                                  "ChecksumMismatch {{ name: {}, version: {}, expected: {}, actual: {} }}",
                                  debug_quoted(e.name), debug_quoted(e.version), debug_quoted(e.expected),
                                  debug_quoted(e.actual));
                          },
                          [](const UnknownRegistry& e) {
                              return fmt::format("UnknownRegistry {{ name: {} }}", debug_quoted(e.name));
                          },
                      },
                      error);
}

// ParseError and GitError also carry a text, but it is already in message() and they report no
// separate cause.
std::optional<std::string> RegistryError::cause() const {
    if (const auto* n = std::get_if<NetworkError>(&error)) return n->source;
    if (const auto* io = std::get_if<Io>(&error)) return io->op.source.message();
    return std::nullopt;
}

// NoCompatibleBuild is left out on purpose of the lookup rule: the version was found, so the
// search must not move on to another registry.
bool RegistryError::is_not_found() const { return is<PackageNotFound>() || is<VersionNotFound>(); }

// ---- build selection -----------------------------------------------------------

std::optional<Platform> host_platform() {
    const Platform current = Platform::current();
    // Universal describes a build, not a machine, so as the current platform it means that no
    // concrete one applies. Returning none makes select_build_for skip its exact match.
    if (current == Platform::Universal) return std::nullopt;
    return current;
}

std::string host_platform_text(std::optional<Platform> host) {
    if (host) return host->to_string();
    // For example "freebsd-x86_64" when no platform is given on such a system.
    return fmt::format("{}-{}", os_name(), arch_name());
}

RegistryResult<const RegistryEntry*> select_build_for(std::optional<Platform> host,
                                                      std::span<const RegistryEntry> builds, std::string_view name,
                                                      std::string_view version) {
    // Needed for correctness as well as speed: known() is empty for universal and unrecognised
    // tags, and two empty optionals compare equal. Without this test an empty host would match a
    // build made for some unfamiliar platform.
    if (host) {
        for (const auto& entry : builds) {
            if (entry.platform && entry.platform->known() == host) return &entry;
        }
    }
    // Starts only after the whole list was searched for an exact match, so position cannot beat a
    // better fit. With builds tagged universal then linux, a linux host gets the second one; a
    // host without a build of its own gets the first.
    for (const auto& entry : builds) {
        // A tag with any other unrecognised text matches in neither pass, so such a build is never
        // chosen.
        if (!entry.platform || entry.platform->is_universal()) return &entry;
    }
    // Also the result for an empty list, since both loops then find nothing.
    return std::unexpected(RegistryError{
        RegistryError::NoCompatibleBuild{std::string(name), std::string(version), host_platform_text(host)}});
}

RegistryResult<const RegistryEntry*> select_build_for_host(std::span<const RegistryEntry> builds, std::string_view name,
                                                           std::string_view version) {
    // The returned pointer refers to an element of the caller's list, so the list must outlive it,
    // or the entry must be copied first.
    return select_build_for(host_platform(), builds, name, version);
}

}  // namespace quarn::core
