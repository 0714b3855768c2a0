// A program of the commands layer that handles one image, reporting whether
// libvips was mapped into it before and after:
//
//   image_on_demand FILE.png      prints "before <n>\nafter <n>\nbytes <size>\n"
//
// where n counts the mappings of libvips in /proc/self/maps.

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
    if (argc != 2) return 2;
    auto bytes = vo::foundation::read_whole_file(argv[1]);
    if (!bytes) return 2;
    std::printf("before %d\n", vips_mappings());
    auto out = vo::commands::images::prepare_upload_bytes(std::move(*bytes), vo::commands::images::ImageFormat::Png,
                                                          vo::commands::images::ImageKind::Banner);
    std::printf("after %d\n", vips_mappings());
    if (!out) {
        std::printf("error %s\n", out.error().message.c_str());
        return 1;
    }
    std::printf("bytes %zu\n", out->size());
    return 0;
}
