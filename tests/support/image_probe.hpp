#pragma once
// What an encoded image decodes to, read with libvips: its size and the
// loader that recognised it. Tests that use it link libvips.

#include <glib-object.h>
#include <vips/vips.h>

#include <string>

namespace vo::test {

struct Decoded {
    int width = 0;
    int height = 0;
    std::string loader;
};

// {0, 0, ""} when the bytes do not decode.
inline Decoded decode(const std::string& bytes) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (image == nullptr) return {};
    const char* loader = nullptr;
    (void)vips_image_get_string(image, "vips-loader", &loader);
    Decoded d{vips_image_get_width(image), vips_image_get_height(image), loader ? loader : ""};
    g_object_unref(image);
    return d;
}

}  // namespace vo::test
