#pragma once
// The boundary of the image module (vo-image.so): the module holds libvips
// and its chain of format libraries, and is loaded by vo-image-helper, a
// process of its own that the application starts when an image is on its
// way, so the application never maps them and a crash inside them never
// ends it.
// Plain C types only: both sides are ours, but the module is found at run
// time and must not depend on the helper's C++ layout.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the functions or the result below change.
#define VO_IMAGE_MODULE_ABI 2

enum VoImageFormat { VO_IMAGE_JPEG = 0, VO_IMAGE_PNG = 1, VO_IMAGE_WEBP = 2 };

enum VoImageStatus {
    VO_IMAGE_UNCHANGED = 0,     // the image fits the box: upload the original bytes
    VO_IMAGE_RESIZED = 1,       // `bytes` holds the re-encoded image
    VO_IMAGE_DECODE_ERROR = 2,  // `message` says why
    VO_IMAGE_ENCODE_ERROR = 3,  // `message` says why
};

struct VoImageResult {
    int status;
    char* bytes;  // VO_IMAGE_RESIZED; the module's to free
    size_t size;
    char* message;  // the errors
};

typedef int (*VoImageAbiFn)(void);
// Starts the image library with only the coders of VoImageFormat usable, and
// none of its optional modules loaded: 0, or -1 with `out->message` saying why.
// Called once, before anything else, while the process has one thread.
typedef int (*VoImageStartFn)(struct VoImageResult* out);
// Runs a small image of each format through vo_image_fit, so that the first
// real image does not pay for the coders' first use.
typedef void (*VoImageWarmFn)(void);
// Fits the image into max_width x max_height (aspect kept, never enlarged),
// refusing one whose decoded pixels would exceed max_decoded_bytes from its
// header alone, and re-encodes it in its own format.
typedef void (*VoImageFitFn)(const char* data, size_t size, int format, int max_width, int max_height,
                             uint64_t max_decoded_bytes, struct VoImageResult* out);
// Frees what a result holds.
typedef void (*VoImageFreeFn)(struct VoImageResult* result);

#ifdef __cplusplus
}
#endif
