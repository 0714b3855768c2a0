// A mutation fuzzer for the three TOML readers (manifest, configuration, lock
// file), built like toml_readers_ubsan: the TOML reader, and toml++ inside it,
// under the undefined-behaviour sanitizer, so any report ends the run.
//
//   toml_readers_fuzz [inputs] [seed] [seed-files-folder]
//
// Deterministic for a given seed. The inputs start from a few documents of
// every shape the readers take (and the .toml and .lock files under the
// folder, when given) and are changed by byte edits, spliced tokens of TOML's
// grammar, non-ASCII characters (those toml++'s blank table leaves out, its
// real blanks and bare-key characters), broken UTF-8 and cross-overs. ctest
// runs a short round; the long rounds are run by hand.

#include "foundation/text/utf8.hpp"
#include "mutation_fuzz.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/project/lock_file.hpp"
#include "quarn/package/manifest.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

namespace {

using vo::test::fuzz::Random;

// Wraps the appending encoder so that one character can be used as a string in an insert or a
// concatenation. The code points that interesting_character hands it contain no surrogates and end
// at 0x10FFFF, so deliberately malformed bytes come from kTokens and from the byte edits in
// mutate, not from here.
std::string utf8(char32_t c) {
    std::string out;
    vo::foundation::utf8::append(out, c);
    return out;
}

const std::vector<std::string> kSeeds = {
    "[package]\npath = \"acme/tools\"\nname = \"T\"\nversion = \"1.0.0\"\n",
    "[package]\npath = \"acme/tools\"\nname = \"T\"\nversion = \"1\"\n[dependencies]\n\"a/b\" = \"^1\"\n"
    "\"c/d\" = { version = \"2\", optional = true }\n[python_dependencies]\nnumpy = \">=1.2\"\n"
    "requests = { version = \"2\", extras = [\"socks\"] }\n[runtime.PATH]\nmethod = \"prepend\"\nvalue = "
    "[{ when = { os = \"linux\" }, set = \"$QUARN_PACKAGE_ROOT/bin\" }]\n[scripts]\nbuild = \"make\"\n"
    "test = { cmd = \"pytest\", python = \"3.11\", requirements = [\"pytest\"] }\n"
    "[stage]\ninclude = [\"**/*.py\"]\n[stage.platform.linux-x86_64]\nplace = [{ from = \"a\", to = \"b\" }]\n",
    "version = 1\n\n[[package]]\npath = \"acme/tools\"\nversion = \"1.0.0\"\nsource = \"registry\"\n"
    "checksum = \"sha256:00\"\ndependencies = [\"acme/other\"]\n",
    "[registries.main]\nurl = \"https://example.invalid/\"\ntoken = \"x\"\n[paths]\nstore = \"/tmp/s\"\n",
    "a = 1\nb = 1.5e3\nc = -0x1F\nd = 0o17\ne = 0b101\nf = inf\ng = nan\nh = 1979-05-27T07:32:00Z\n"
    "i = 1979-05-27\nj = 07:32:00.999\nk = 1979-05-27 07:32:00+01:00\nl = true\nm = [1, [2, 3], { x = 4 }]\n",
    "s = \"a\\tb\\u00e9\\U0001F600\\e\\x41\"\nt = 'lit'\nu = \"\"\"\nmulti \\\n   line\"\"\"\nv = '''\nraw\n'''\n"
    "w.x.y = 1\n\"quoted key\" = 2\n'lit key' = 3\nt2 = {\n  a = 1, # c\n  b = 2,\n}\n",
    "caf\u00e9 = 1\n\u0438\u043c\u044f = \"\u00e9\"\n\u03b1.\u03b2 = 2\n[\u4e2d]\nk = 1\n# \u00e9 \u2c60 \ufb30\n",
    "a = 1\"\u00e9\"\n",
    "[[t]]\na = 1\n[[t]]\nb = 2\n[t.c]\nd = 3\n",
};

// Fragments that mutate inserts whole, since single-byte edits would rarely build a triple quote,
// a date part or a complete escape. Every entry has the same chance, so listing a token twice
// would double its weight. Some of the raw-byte entries at the end are broken UTF-8 on purpose,
// such as the lone lead byte 0xC3, which needs a continuation byte after it.
const std::vector<std::string> kTokens = {"\"",
                                          "'",
                                          "\"\"\"",
                                          "'''",
                                          "\\",
                                          "\\\n",
                                          "=",
                                          " = ",
                                          "[",
                                          "]",
                                          "[[",
                                          "]]",
                                          "{",
                                          "}",
                                          ",",
                                          ".",
                                          "#",
                                          "\n",
                                          "\r\n",
                                          "\t",
                                          " ",
                                          "0",
                                          "1",
                                          "-",
                                          "+",
                                          "_",
                                          "e",
                                          "E",
                                          "inf",
                                          "nan",
                                          "0x",
                                          "0o",
                                          "0b",
                                          "1.0",
                                          "1e+5",
                                          "T",
                                          "Z",
                                          ":",
                                          "1979-",
                                          "05-27",
                                          "07:32",
                                          ":00",
                                          "+01:00",
                                          "true",
                                          "false",
                                          "\\u00e9",
                                          "\\U0001F600",
                                          "\\x41",
                                          "\\e",
                                          "\\ ",
                                          "a",
                                          "key",
                                          "=\"",
                                          "=[",
                                          "\"\"",
                                          "''",
                                          "\\u",
                                          "\\U",
                                          "\x7f",
                                          "\x01",
                                          "\xC3",
                                          "\xC3\xA9\xA9",
                                          "\xF4\x90\x80\x80",
                                          "\xED\xA0\x80",
                                          "\xE0\x80\xAF",
                                          "\xEF\xBB\xBF"};

// Characters near and inside the ranges toml++'s blank table leaves out, its
// real blanks and line ends, and some of every other kind.
char32_t interesting_character(Random& rng) {
    // Single code points that get a quarter of the draws to themselves. Many lie at or beside the
    // ends of the three ranges drawn from below, where an off-by-one in a table lookup would show,
    // and a uniform draw over a whole range would seldom hit them.
    static const char32_t kFixed[] = {0xA0,   0xA1,   0xB2,    0xD7,    0xE9,    0x85,    0x2028,  0x2029,  0x1680,
                                      0x180E, 0x2000, 0x200B,  0x202F,  0x205F,  0x2060,  0x3000,  0x3001,  0xFEFF,
                                      0xFEFE, 0xFB25, 0xFB26,  0x2C5D,  0x2C5E,  0x3057,  0x3058,  0x49A,   0x499,
                                      0xFFFD, 0xFDD0, 0x10000, 0x1F600, 0xD00E9, 0xF00D7, 0xEFFFF, 0x10FFFF};
    switch (rng.below(4)) {
        case 0: return kFixed[rng.below(std::size(kFixed))];
        // The upper bound is one past the last wanted character, because below(n) stops at n - 1.
        // Here the width is 0x49B - 0xA0 = 0x3FB, so the largest draw is 0x3FA and the largest
        // character 0xA0 + 0x3FA = 0x49A. The next two ranges work alike and end at 0x3058 and
        // 0xFEFF.
        case 1: return static_cast<char32_t>(0xA0 + rng.below(0x49B - 0xA0));
        case 2: return static_cast<char32_t>(0x2C5D + rng.below(0x3059 - 0x2C5D));
        default: return static_cast<char32_t>(0xFB25 + rng.below(0xFF00 - 0xFB25));
    }
}

// Works on its own copy of the text, so the corpus stays unchanged. All choices come from rng,
// which is what makes a run repeatable: adding, dropping or reordering a draw changes every later
// input of the same seed.
std::string mutate(std::string text, const std::vector<std::string>& corpus, Random& rng) {
    // One to four edits, each applied to the result of the one before, so a later edit can break
    // up what an earlier one inserted.
    const std::size_t edits = 1 + rng.below(4);
    for (std::size_t e = 0; e < edits; ++e) {
        // Drawn anew for each edit because the length changes. The + 1 lets the position equal
        // text.size(), which appends, and keeps the bound above zero for an empty text: below(1)
        // gives 0. Positions count bytes, so an insertion can split a multi-byte character.
        const std::size_t at = rng.below(text.size() + 1);
        switch (rng.below(8)) {
            case 0:
                // An empty text has no byte to replace and would give below a bound of 0, hence
                // the check. The cast keeps just the low byte of the draw, so any byte value can
                // result.
                if (!text.empty()) text[rng.below(text.size())] = static_cast<char>(rng.next());
                break;
            case 1: text.insert(at, kTokens[rng.below(kTokens.size())]); break;
            case 2: text.insert(at, utf8(interesting_character(rng))); break;
            case 3: {
                const std::size_t n = 1 + rng.below(8);
                // erase stops at the end of the text by itself: with 10 bytes, at = 7 and n = 8,
                // only the last 3 go.
                if (at < text.size()) text.erase(at, n);
                break;
            }
            case 4: {
                if (text.empty()) break;
                const std::size_t from = rng.below(text.size());
                // Since from is below the size, at least one byte remains and the bound is never
                // 0. With 10 bytes and from = 7 it is min(32, 3) = 3, so n is 1 to 3. The slice is
                // copied by substr before the insert moves anything.
                const std::size_t n = 1 + rng.below(std::min<std::size_t>(32, text.size() - from));
                text.insert(at, text.substr(from, n));
                break;
            }
            case 5: {
                const auto& other = corpus[rng.below(corpus.size())];
                // A file taken from the seed folder may be empty, and then there is nothing to cut
                // a slice from.
                if (other.empty()) break;
                const std::size_t from = rng.below(other.size());
                const std::size_t n = 1 + rng.below(std::min<std::size_t>(64, other.size() - from));
                text.insert(at, other.substr(from, n));
                break;
            }
            case 6: {
                // A value ending straight into a character the table leaves out.
                static const char* kValues[] = {"1", "1.5", "1979-05-27", "07:32:00", "true", "inf", "0x1F"};
                // Half of the time a quote comes between the value and the character, giving for
                // example x = 1" followed by the character, which is the case of a value ending
                // right before a string. No line break is added, so the fragment joins whatever
                // surrounds the position.
                text.insert(at, std::string("x = ") + kValues[rng.below(std::size(kValues))] +
                                    (rng.below(2) ? "\"" : "") + utf8(interesting_character(rng)));
                break;
            }
            default:
                // Overwrites a byte with one that carries meaning in TOML, leaving the length as
                // it is. The literal holds 13 characters and its terminating zero, so the bound of
                // 14 makes a NUL byte one of the possible results.
                if (!text.empty()) text[rng.below(text.size())] = "\"'\\=[]{},.#\n "[rng.below(14)];
                break;
        }
    }
    // Caps the input after all its edits, which keeps parsing time bounded. The cut is made by
    // bytes and may end in the middle of a character.
    if (text.size() > 4096) text.resize(4096);
    return text;
}

}  // namespace

// The exit code says nothing about how many documents were accepted: rejecting a mutated document
// is a normal outcome. It is 2 when the temporary folder cannot be created and 0 once the round is
// through.
int main(int argc, char** argv) {
    auto round = vo::test::fuzz::round_from(argc, argv, 20000);

    std::vector<std::string> corpus = kSeeds;
    if (argc > 3) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[3])) {
            const auto ext = entry.path().extension();
            // The extension is compared exactly, including case, and a folder named like a
            // document is skipped.
            if (!entry.is_regular_file() || (ext != ".toml" && ext != ".lock")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // Stream buffer iterators copy each byte, whitespace included, and the binary mode
            // keeps line ends as they are in the file.
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }

    // mkdtemp replaces the X characters in this buffer, so the string must be writable and dir may
    // be built from it only after the call.
    std::string pattern = "/tmp/vo-toml-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    const std::filesystem::path dir = pattern;
    const std::filesystem::path lock = dir / "quarn.lock";
    // Only the path is handed to the configuration reader, together with the text; this program
    // never writes the file.
    const std::filesystem::path config = dir / "config.toml";

    const std::uint64_t read_ok =
        vo::test::fuzz::run(corpus, round, 2000, mutate, [&](std::uint64_t n, const std::string& text) {
            // Consecutive inputs take turns: 0 goes to the manifest, 1 to the configuration, 2 to
            // the lock file. Replaying a single input therefore needs its number as well as its
            // text.
            switch (n % 3) {
                case 0: return quarn::package::manifest::parse_manifest_str(text).has_value();
                case 1: return quarn::config::ConfigOverlay::parse(text, config).has_value();
                default:
                    // The stream is a temporary that is destroyed at the end of this statement,
                    // which flushes and closes the file before load opens it. Giving it a name
                    // would leave buffered text unwritten at that point.
                    std::ofstream(lock, std::ios::binary | std::ios::trunc) << text;
                    return quarn::core::LockFile::load(lock).has_value();
            }
        });
    // A run ended by a sanitizer report does not get this far, so its folder stays behind with the
    // last lock document in it.
    std::filesystem::remove_all(dir);
    std::printf("toml readers fuzz: %llu inputs (%llu read cleanly) without undefined behaviour\n",
                static_cast<unsigned long long>(round.inputs), static_cast<unsigned long long>(read_ok));
    return 0;
}
