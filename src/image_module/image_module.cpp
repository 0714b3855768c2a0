// vo-image.so: image resizing with libvips, loaded by vo-image-helper, the
// process the application hands its images to (image_module.h says why).

#include "image_module/image_module.h"
#include "image_module/fit_box.hpp"

#include <vips/vips.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using vo::commands::images::fit_in_box;
using vo::commands::images::Size;

// libvips 8.14 loads every optional module of its prefix at start-up
// (ImageMagick, poppler, OpenSlide, HEIF, JPEG XL: a third of its libraries
// and most of its start-up time), though the three formats used here are
// built in. Its prefix comes from VIPSHOME; under /dev/null no module folder
// can exist, so none is loaded. The prefix also holds libvips' translations:
// its messages stay in English, as the application's own are.
constexpr const char* kNoModulesPrefix = "/dev/null";

// Only the loaders of the formats this module reads may run, whatever asks:
// the others (and libvips' untrusted ones) are out of reach of any image.
void block_other_loaders() {
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp"})
        vips_operation_block_set(name, FALSE);
}

// libvips keeps one process-wide state; its operation cache is turned off
// because loaders read caller-owned buffers, and a cached result keyed on a
// freed buffer's address could be handed to a later, different image.
bool start_vips() {
    static const bool ready = [] {
        g_setenv("VIPSHOME", kNoModulesPrefix, TRUE);
        if (vips_init("vo-image-helper") != 0) return false;
        vips_cache_set_max(0);
        block_other_loaders();
        return true;
    }();
    return ready;
}

std::string take_vips_error() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("unknown error") : text;
}

struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* i) : image(i) {}
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
    ~ImageRef() {
        if (image) g_object_unref(image);
    }
};

// Opens the image lazily: only its header is read here, pixels are decoded
// when something pulls them.
int load_header(int format, const char* bytes, std::size_t size, int jpeg_shrink, VipsImage** out) {
    void* data = const_cast<char*>(bytes);
    switch (format) {
        case VO_IMAGE_JPEG:
            return vips_jpegload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "shrink", jpeg_shrink,
                                        "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
        case VO_IMAGE_PNG:
            return vips_pngload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                       nullptr);
        case VO_IMAGE_WEBP:
            return vips_webpload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                        VIPS_FAIL_ON_ERROR, nullptr);
        default: vips_error("vo-image", "unknown image format %d", format); return -1;
    }
}

int save(int format, VipsImage* image, void** buf, std::size_t* len) {
    switch (format) {
        case VO_IMAGE_JPEG: return vips_jpegsave_buffer(image, buf, len, "Q", 75, nullptr);
        case VO_IMAGE_PNG: return vips_pngsave_buffer(image, buf, len, nullptr);
        case VO_IMAGE_WEBP: return vips_webpsave_buffer(image, buf, len, "lossless", TRUE, nullptr);
        default: return -1;
    }
}

std::uint64_t decoded_bytes(const VipsImage* image, std::uint64_t limit) {
    const auto w = static_cast<std::uint64_t>(vips_image_get_width(image));
    const auto h = static_cast<std::uint64_t>(vips_image_get_height(image));
    const auto bands = static_cast<std::uint64_t>(vips_image_get_bands(image));
    const auto sample = static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(image)));
    // Each factor is below 2^31, so the product of the first two fits; guard the rest.
    const std::uint64_t pixels = w * h;
    if (bands * sample != 0 && pixels > limit / (bands * sample)) return limit + 1;
    return pixels * bands * sample;
}

char* copy_text(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

void fail(VoImageResult* out, int status, const std::string& message) {
    out->status = status;
    out->message = copy_text(message);
}

void fit(const char* data, std::size_t size, int format, Size box, std::uint64_t max_decoded, VoImageResult* out) {
    if (!start_vips()) return fail(out, VO_IMAGE_DECODE_ERROR, take_vips_error());
    VipsImage* raw = nullptr;
    if (load_header(format, data, size, 1, &raw) != 0) return fail(out, VO_IMAGE_DECODE_ERROR, take_vips_error());
    ImageRef header(raw);
    // Refuse a decompression bomb from its header, before a single pixel is decoded.
    if (decoded_bytes(header.image, max_decoded) > max_decoded)
        return fail(out, VO_IMAGE_DECODE_ERROR, "image dimensions exceed the decoding memory limit");
    const Size image{vips_image_get_width(header.image), vips_image_get_height(header.image)};
    const auto target = fit_in_box(image, box);

    // A JPEG can be decoded at 1/2, 1/4 or 1/8 of its size for almost nothing;
    // keep at least twice the target so Lanczos3 still has the detail to work with.
    ImageRef source;
    if (target && format == VO_IMAGE_JPEG) {
        int shrink = 8;
        while (shrink > 1 && (image.width / shrink < 2 * target->width || image.height / shrink < 2 * target->height))
            shrink /= 2;
        if (shrink > 1) {
            VipsImage* shrunk = nullptr;
            if (load_header(format, data, size, shrink, &shrunk) != 0)
                return fail(out, VO_IMAGE_DECODE_ERROR, take_vips_error());
            source.image = shrunk;
        }
    }
    // Every pixel is decoded before anything is sent, so a damaged file (cut
    // short, say) is refused whether or not it needs resizing; what fails
    // after this is the encoder's. A read error on one of the library's
    // worker threads can come back as a finished copy with the error only in
    // the library's error text, so that text counts as a failure too.
    vips_error_clear();
    ImageRef decoded(vips_image_copy_memory(source.image ? source.image : header.image));
    if (decoded.image == nullptr || *vips_error_buffer() != '\0')
        return fail(out, VO_IMAGE_DECODE_ERROR, take_vips_error());
    if (!target) {
        out->status = VO_IMAGE_UNCHANGED;
        return;
    }

    VipsImage* in = decoded.image;
    const double hscale = static_cast<double>(target->width) / vips_image_get_width(in);
    const double vscale = static_cast<double>(target->height) / vips_image_get_height(in);
    VipsImage* resized_raw = nullptr;
    if (vips_resize(in, &resized_raw, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
        return fail(out, VO_IMAGE_ENCODE_ERROR, take_vips_error());
    ImageRef resized(resized_raw);
    // Rounding inside the resampler may differ by a pixel; the box size is what counts.
    ImageRef exact;
    if (vips_image_get_width(resized.image) != target->width ||
        vips_image_get_height(resized.image) != target->height) {
        VipsImage* cut = nullptr;
        if (vips_gravity(resized.image, &cut, VIPS_COMPASS_DIRECTION_NORTH_WEST, target->width, target->height,
                         "extend", VIPS_EXTEND_COPY, nullptr) != 0)
            return fail(out, VO_IMAGE_ENCODE_ERROR, take_vips_error());
        exact.image = cut;
    }
    void* buf = nullptr;
    std::size_t len = 0;
    if (save(format, exact.image ? exact.image : resized.image, &buf, &len) != 0)
        return fail(out, VO_IMAGE_ENCODE_ERROR, take_vips_error());
    out->bytes = static_cast<char*>(buf);
    out->size = len;
    out->status = VO_IMAGE_RESIZED;
}

// A small image of each format, encoded here and fitted into a smaller box:
// the coders' and the resampler's classes, code pages and worker threads are
// then in place for the first image that counts.
void warm() {
    VipsImage* raw = nullptr;
    if (vips_black(&raw, 64, 48, "bands", 3, nullptr) != 0) return vips_error_clear();
    ImageRef tile(raw);
    for (const int format : {VO_IMAGE_JPEG, VO_IMAGE_PNG, VO_IMAGE_WEBP}) {
        void* buf = nullptr;
        std::size_t len = 0;
        if (save(format, tile.image, &buf, &len) != 0) {
            vips_error_clear();
            continue;
        }
        VoImageResult result{VO_IMAGE_DECODE_ERROR, nullptr, 0, nullptr};
        fit(static_cast<const char*>(buf), len, format, Size{16, 12}, 1u << 20, &result);
        g_free(result.bytes);
        std::free(result.message);
        g_free(buf);
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vo_image_abi(void) { return VO_IMAGE_MODULE_ABI; }

__attribute__((visibility("default"))) int vo_image_start(VoImageResult* out) {
    *out = VoImageResult{VO_IMAGE_DECODE_ERROR, nullptr, 0, nullptr};
    if (start_vips()) return 0;
    out->message = copy_text("the image library did not start: " + take_vips_error());
    return -1;
}

__attribute__((visibility("default"))) void vo_image_warm(void) {
    if (start_vips()) warm();
}

__attribute__((visibility("default"))) void vo_image_fit(const char* data, size_t size, int format, int max_width,
                                                         int max_height, uint64_t max_decoded_bytes,
                                                         VoImageResult* out) {
    *out = VoImageResult{VO_IMAGE_DECODE_ERROR, nullptr, 0, nullptr};
    fit(data, size, format, Size{max_width, max_height}, max_decoded_bytes, out);
}

__attribute__((visibility("default"))) void vo_image_free(VoImageResult* result) {
    g_free(result->bytes);
    std::free(result->message);
    *result = VoImageResult{VO_IMAGE_DECODE_ERROR, nullptr, 0, nullptr};
}
}
