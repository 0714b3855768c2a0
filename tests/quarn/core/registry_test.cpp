/*
 * Pins down how registry data is read from JSON, how one build is picked from a version's list,
 * and what the error and package source types report. The tests are mostly tables: a local struct
 * holds an input and its expected result, and a loop checks the rows, usually under SCOPED_TRACE
 * so that a failure names its row. Small helpers turn JSON text or a few arguments into a
 * RegistryEntry, and no state passes between tests. Messages are compared as whole strings, so
 * rewording one in the library means changing it here too.
 */
#include "quarn/core/registry/registry.hpp"
#include "quarn/core/registry/package_source.hpp"

#include <gtest/gtest.h>

#include <system_error>

using namespace quarn::core;
namespace fjson = vo::foundation::json;

namespace {

// A failed read is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The caller then gets a default entry and carries on, so its own comparisons fail without
// dereferencing an empty result.
RegistryEntry read_entry(std::string_view text) {
    auto e = fjson::read_text<RegistryEntry>(text);
    EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
    return e ? *e : RegistryEntry{};
}

// Returns "ok" when the read succeeds, so a row that should be refused but is accepted shows up as
// a plain string mismatch.
std::string read_failure(std::string_view text) {
    auto e = fjson::read_text<RegistryEntry>(text);
    return e ? "ok" : e.error().message;
}

// Without a platform the tag stays unset, which is a different entry from one whose text is
// "universal". Name and version are fixed to the ones the selection table asks for; `dl` is the
// label that tells builds apart.
RegistryEntry build(std::optional<std::string_view> platform, std::string dl, bool yanked = false) {
    RegistryEntry e{.name = "acme/tools", .vers = "1.0.0", .dl = std::move(dl), .yanked = yanked};
    if (platform) e.platform = PlatformTag::from_text(*platform);
    return e;
}

}  // namespace

TEST(RegistryEntry, ReadsStrictly) {
    const auto minimal = read_entry(R"({"name":"acme/tools","vers":"1.0.0","dl":"https://x/a.zip"})");
    // The expected entry names only three members, so the fields left out of the JSON must read as
    // the member defaults.
    EXPECT_EQ(minimal, (RegistryEntry{.name = "acme/tools", .vers = "1.0.0", .dl = "https://x/a.zip"}));

    // `extra` is not a field of the entry: unknown keys are skipped, whatever nested value they
    // carry.
    const auto full = read_entry(R"({"name":"a/b","vers":"2","cksum":"sha256:ab","dl":"u","sig":"s","kid":"k",
        "houdini_compat":">=20","platform":"linux-x86_64","yanked":true,"description":"d","author":"au",
        "created_at":"2024-01-01T00:00:00Z","extra":[1,{"x":null}]})");
    EXPECT_EQ(full.cksum, "sha256:ab");
    EXPECT_EQ(full.platform, PlatformTag{PlatformTag::Known{Platform::LinuxX86_64}});
    EXPECT_TRUE(full.yanked);
    EXPECT_EQ(full.created_at, "2024-01-01T00:00:00Z");

    // For an optional field, null means the same as leaving it out. `yanked` is a plain boolean,
    // so its null is refused in the table below.
    const auto nulls = read_entry(R"({"name":"a/b","vers":"2","dl":"u","cksum":null,"platform":null})");
    EXPECT_FALSE(nulls.cksum);
    EXPECT_FALSE(nulls.platform);

    struct Case {
        std::string_view json, error;
    };
    // A repeated key is an error rather than a silent overwrite, and numbers are not converted to
    // strings. The array row is refused for its length, 2 against 12, not for being an array.
    const Case failures[] = {
        {R"({"name":"a/b","vers":"2"})", "missing field `dl`"},
        {R"({"name":"a/b","vers":"2","dl":"u","yanked":null})", "invalid type: null, expected a boolean"},
        {R"({"name":"a/b","vers":"2","vers":"3","dl":"u"})", "duplicate field `vers`"},
        {R"({"name":"a/b","vers":"2","dl":"u","platform":7})", "invalid type: integer `7`, expected a string"},
        {R"({"name":"a/b","vers":2,"dl":"u"})", "invalid type: integer `2`, expected a string"},
        {R"(["a/b","2"])", "invalid length 2, expected struct RegistryEntry with 12 elements"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_failure(c.json), c.error);
    }

    auto results =
        fjson::read_text<SearchResults>(R"({"packages":[{"name":"a/b","vers":"1","dl":"u"}],"total":40,"page":1})");
    ASSERT_TRUE(results);
    EXPECT_EQ(results->packages.size(), 1u);
    // The total is taken from the document and not counted from the list, which has one package
    // here.
    EXPECT_EQ(results->total, 40u);
    EXPECT_EQ(fjson::read_text<SearchResults>(R"({"packages":[]})").error().message, "missing field `total`");
}

TEST(PlatformTag, ReadsAnyTextAndMatchesUniversalLoosely) {
    struct Case {
        std::string_view text;
        PlatformTag tag;
        bool universal;
    };
    // Only the exact lower-case spellings become Known or Universal; other text is kept as Other.
    // The universal test ignores case but does not trim, so "Universal" is Other and still
    // universal, while "universal " with its trailing space is not. Known platforms get no such
    // leniency.
    const Case cases[] = {
        {"macos-aarch64", {PlatformTag::Known{Platform::MacosAarch64}}, false},
        {"universal", {PlatformTag::Universal{}}, true},
        {"Universal", {PlatformTag::Other{"Universal"}}, true},
        {"UNIVERSAL", {PlatformTag::Other{"UNIVERSAL"}}, true},
        {"universal ", {PlatformTag::Other{"universal "}}, false},
        {"MACOS-X86_64", {PlatformTag::Other{"MACOS-X86_64"}}, false},
        {"", {PlatformTag::Other{""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tag = PlatformTag::from_text(c.text);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(tag.is_universal(), c.universal);
        // The text must come back unchanged, which is why Other keeps the original spelling.
        EXPECT_EQ(tag.to_string(), c.text);
    }
}

TEST(SelectBuild, PrefersTheHostThenUniversalInListOrder) {
    // A fixed host keeps the table's results independent of the machine that runs the tests.
    const std::optional<Platform> mac = Platform::MacosX86_64;
    struct Case {
        std::string_view name;
        std::optional<Platform> host;
        std::vector<RegistryEntry> builds;
        std::string_view chosen;  // dl of the chosen build, or the error message
    };
    // A build tagged for the host wins wherever it stands; only without one does the first
    // universal or untagged build count. In the first row "u" comes earlier, but "m1" is taken,
    // and "m2" loses to it by list order. Being yanked does not exclude a build at this stage.
    const Case cases[] = {
        {"host tag beats an earlier universal",
         mac,
         {build("universal", "u"), build("macos-x86_64", "m1"), build("macos-x86_64", "m2")},
         "m1"},
        {"untagged and universal count alike",
         mac,
         {build("linux-x86_64", "l"), build(std::nullopt, "none"), build("universal", "u")},
         "none"},
        {"universal in any case", mac, {build("linux-x86_64", "l"), build("UniVersal", "u")}, "u"},
        {"a yanked host build still wins", mac, {build("universal", "u"), build("macos-x86_64", "m", true)}, "m"},
        {"upper-case platform never matches",
         mac,
         {build("MACOS-X86_64", "M")},
         "Version '1.0.0' of package 'acme/tools' has no build compatible with host platform 'macos-x86_64'"},
        {"other platforms only",
         mac,
         {build("linux-x86_64", "l")},
         "Version '1.0.0' of package 'acme/tools' has no build compatible with host platform 'macos-x86_64'"},
        {"empty list",
         mac,
         {},
         "Version '1.0.0' of package 'acme/tools' has no build compatible with host platform 'macos-x86_64'"},
        {"unknown host takes universal only", std::nullopt, {build("linux-x86_64", "l"), build("universal", "u")}, "u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = select_build_for(c.host, c.builds, "acme/tools", "1.0.0");
        // Success and failure fold into one string, so a wrong choice and an unexpected error are
        // both reported against `chosen`. The builds live in the table, which outlasts the result
        // that is dereferenced here.
        EXPECT_EQ(r ? (*r)->dl : r.error().message(), c.chosen);
    }

    auto none = select_build_for(std::nullopt, {}, "a/b", "1");
    // std::get throws if the error holds another alternative, so this line also checks the kind.
    // An unknown host must still be given some name in the error; only its hyphen is tested, which
    // leaves the test free of the machine it runs on.
    const auto& err = std::get<RegistryError::NoCompatibleBuild>(none.error().error);
    EXPECT_TRUE(err.host.find('-') != std::string::npos);

    // This build's host is the target the program was compiled for.
    const std::vector<RegistryEntry> here = {build("universal", "u"), build(Platform::current().name(), "h")};
    EXPECT_EQ((*select_build_for_host(here, "a/b", "1"))->dl, "h");
}

TEST(RegistryError, Messages) {
    using E = RegistryError;
    struct Case {
        RegistryError error;
        std::string_view message;
    };
    // The checks after the loop pick rows by index, 0 to 4, so new rows belong at the end. The Io
    // row's message names the operation and the path, while the system's own error text is
    // available only through cause().
    const Case cases[] = {
        {{E::PackageNotFound{"a/b"}}, "Package 'a/b' not found in registry"},
        {{E::VersionNotFound{"a/b", "1.2"}}, "Version '1.2' of package 'a/b' not found in registry"},
        {{E::NetworkError{"timed out"}}, "Failed to connect to registry: timed out"},
        {{E::ParseError{"bad json"}}, "Failed to parse registry data: bad json"},
        {{E::Io{quarn::package::IoOp::wrap("read registry index", "/c/i", std::make_error_code(std::errc::io_error))}},
         "failed to read registry index /c/i"},
        {{E::GitError{"exit 128"}}, "Git operation failed: exit 128"},
        {{E::ChecksumMismatch{"a/b", "1", "aa", "bb"}}, "Checksum mismatch for a/b@1: expected aa, got bb"},
        {{E::UnknownRegistry{"studio"}},
         "Dependency pins registry 'studio', which is not configured. Add it with `quarn registry add <url> "
         "--name "
         "studio`, or drop the `registry` key to resolve across all configured registries."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);

    EXPECT_TRUE(cases[0].error.is_not_found());
    EXPECT_TRUE(cases[1].error.is_not_found());
    EXPECT_FALSE(cases[2].error.is_not_found());
    EXPECT_EQ(cases[2].error.cause(), "timed out");
    EXPECT_EQ(cases[4].error.cause(), std::make_error_code(std::errc::io_error).message());
    // A parse error carries its detail in the message alone, whereas a network error repeats its
    // detail as the cause.
    EXPECT_FALSE(cases[3].error.cause());
    EXPECT_EQ(cases[1].error.debug(), R"(VersionNotFound { name: "a/b", version: "1.2" })");
}

TEST(PackageSource, ValidatesAndNormalisesChecksums) {
    using K = PackageSourceError::Kind;
    struct Case {
        std::string_view url, version;
        std::optional<PackageSourceError> error;
    };
    const Case cases[] = {
        {"https://x/a.zip", "1.0.0", {}},
        {"http://x/a.zip", "1", {}},
        {"ftp://x/a.zip", "1",
         PackageSourceError{K::InvalidUrl, "URL must start with https:// or http://: ftp://x/a.zip"}},
        {"example.com", "1", PackageSourceError{K::InvalidUrl, "URL must start with https:// or http://: example.com"}},
        {"HTTPS://x", "1", PackageSourceError{K::InvalidUrl, "URL must start with https:// or http://: HTTPS://x"}},
        {"https://x", "", PackageSourceError{K::InvalidVersion, "Version cannot be empty"}},
        {"https://x", ".1", PackageSourceError{K::InvalidVersion, "Version has invalid format: .1"}},
        {"https://x", "1.", PackageSourceError{K::InvalidVersion, "Version has invalid format: 1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + std::string(c.version));
        auto s = PackageSource::create(std::string(c.url), std::string(c.version));
        if (c.error) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), *c.error);
        } else {
            ASSERT_TRUE(s);
            EXPECT_EQ(s->url, c.url);
            // A new source has no checksum; one is added afterwards by with_registry_checksum.
            EXPECT_FALSE(s->checksum);
        }
    }
    EXPECT_EQ(PackageSourceError(K::InvalidUrl, "x").message(), "Invalid URL: x");
    EXPECT_EQ(PackageSourceError(K::InvalidVersion, "x").debug(), R"(InvalidVersion("x"))");

    // Both letters are hex digits, so the upper-case one tests case folding and not the character
    // check.
    const std::string hex(64, 'a');
    const std::string upper(64, 'C');
    struct Sum {
        std::optional<std::string> given;
        std::optional<std::string> stored;  // none: rejected
    };
    // The stored form is 64 lower-case digits without the prefix: "sha256:" and 64 times 'C'
    // becomes 64 times 'c'. The prefix itself must be lower case. Lengths 63 and 65 are refused,
    // and the row ending in 'g' has the right length, 63 + 1, but a character that is not hex.
    const Sum sums[] = {
        {"sha256:" + upper, std::string(64, 'c')},
        {hex, hex},
        {"SHA256:" + hex, std::nullopt},
        {hex.substr(1), std::nullopt},
        {hex + "a", std::nullopt},
        {"sha256:" + hex.substr(1) + "g", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& s : sums) {
        // Dereferencing relies on each row giving a checksum; the case without one is checked
        // after the loop.
        SCOPED_TRACE(*s.given);
        auto r = PackageSource::with_registry_checksum(*PackageSource::create("https://x", "1"), s.given);
        if (s.stored) {
            EXPECT_EQ(r->checksum, s.stored);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Unsupported checksum format '" + *s.given +
                                               "': expected 'sha256:<hex>' or a bare 64-char hex digest");
        }
    }
    // The inner call stores a checksum and the outer one passes none: a registry entry without a
    // checksum must not clear one already held.
    auto kept = PackageSource::with_registry_checksum(
        *PackageSource::with_registry_checksum(*PackageSource::create("https://x", "1"), hex), std::nullopt);
    EXPECT_EQ(kept->checksum, hex);
}
