// A program of the commands layer that prepares images for upload as a banner,
// one after the other, reporting whether libvips was mapped into it before and
// after:
//
//   image_on_demand FILE...      prints "before <n>", then per file
//                                "bytes <size>" or "error <message>", then "after <n>"
//
// where n counts the mappings of libvips in /proc/self/maps. Like the
// application, it runs the image helper from its own folder.

#include "commands/images/images.hpp"
#include "foundation/io/file_read.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

namespace {

int vips_mappings() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libvips.so") != std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    namespace images = vo::commands::images;
    if (argc < 2) return 2;
    std::printf("before %d\n", vips_mappings());
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        auto format = images::detect_format(argv[i]);
        auto bytes = vo::foundation::read_regular_file(argv[i], images::kMaxImageFileBytes);
        if (!format || !bytes) return 2;
        auto out = images::prepare_upload_bytes(std::move(*bytes), format->format, images::ImageKind::Banner);
        if (out) {
            std::printf("bytes %zu\n", out->size());
        } else {
            std::printf("error %s\n", out.error().message.c_str());
            ++failed;
        }
    }
    std::printf("after %d\n", vips_mappings());
    return failed == 0 ? 0 : 1;
}
