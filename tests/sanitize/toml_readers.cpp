// The three TOML readers (manifest, lock file, configuration) over every
// character that toml++'s blank test does not cover, in the places where the
// parser asks about one: between tokens, where a number, date or boolean ends
// (also right before a string), in keys, strings, comments and escapes. Built with the undefined-behaviour sanitizer
// around the TOML reader and run by ctest: any undefined behaviour ends the
// run with a report.

#include "quarn/config/config.hpp"
#include "quarn/core/project/lock_file.hpp"
#include "quarn/package/manifest.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace {

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

int main() {
    std::string pattern = "/tmp/vo-toml-ubsan-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    const std::filesystem::path dir = pattern;
    const std::filesystem::path lock = dir / "quarn.lock";
    std::size_t documents = 0;
    // The three ranges the table leaves out, one character past each end.
    std::vector<char32_t> characters;
    for (const auto& [first, last] : {std::pair<char32_t, char32_t>{0xA0, 0x49A}, {0x2C5D, 0x3058}, {0xFB25, 0xFEFF}})
        for (char32_t c = first; c <= last; ++c) characters.push_back(c);
    for (const char32_t c : characters) {
        const std::string ch = utf8(c);
        const std::vector<std::string> texts = {
            ch,
            "a = 1" + ch + "\n",
            "a = 1\"" + ch + "\"\n",
            "a = 1979-05-27" + ch + "\n",
            "a = true" + ch + "\n",
            "caf" + ch + " = 1\n",
            ch + " = 1\n",
            "[t" + ch + "]\n",
            "a = [1," + ch + "]\n",
            "a = \"" + ch + "\"\n",
            "# " + ch + "\n",
            "a = \"\"\"x\\" + ch + "\"\"\"\n",
            "a = \"\"\"x \\\n  " + ch + "\"\"\"\n",
            "a = \"\"\"x\\  " + ch + "\"\"\"\n",
        };
        for (const auto& text : texts) {
            (void)quarn::package::manifest::parse_manifest_str(text);
            (void)quarn::config::ConfigOverlay::parse(text, dir / "config.toml");
            documents += 2;
        }
        // The lock file is read from a file: one document per character keeps the run short.
        std::ofstream(lock, std::ios::binary | std::ios::trunc) << texts[1 + c % 4];
        (void)quarn::core::LockFile::load(lock);
        ++documents;
    }
    std::filesystem::remove_all(dir);
    std::printf("toml readers: %zu documents read without undefined behaviour\n", documents);
    return 0;
}
