// Writes numbered lines to standard output or standard error:
//   emit-output <out|err> <count> [--bad-first] [--width N]
// --bad-first starts with one line that is not valid UTF-8; --width pads each
// line with 'x' to N bytes before its line feed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::FILE* out = std::strcmp(argv[1], "err") == 0 ? stderr : stdout;
    const long count = std::strtol(argv[2], nullptr, 10);
    bool bad_first = false;
    std::size_t width = 0;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bad-first") == 0) bad_first = true;
        else if (std::strcmp(argv[i], "--width") == 0 && i + 1 < argc) width = std::strtoul(argv[++i], nullptr, 10);
    }
    std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
    if (bad_first) std::fputs("bad \xff\xfe bytes\n", out);
    for (long i = 1; i <= count; ++i) {
        std::string line = "line " + std::to_string(i);
        if (line.size() < width) line.append(width - line.size(), 'x');
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return 3;
    }
    return std::fflush(out) == 0 ? 0 : 3;
}
