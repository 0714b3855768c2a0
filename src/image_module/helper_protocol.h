#pragma once
// What the application and vo-image-helper say to each other over the
// helper's standard input (a stream socket): a request head and the image's
// bytes, then an answer head and its bytes (the re-encoded image or the
// message). Both sides are built together; the magic only catches a program
// from another build. Every answer repeats its request's id, so an answer
// that is not the one awaited is seen for what it is.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VO_IMAGE_HELPER_MAGIC 0x566f4932u

struct VoImageHelperRequest {
    uint32_t magic;
    int32_t format;  // VoImageFormat
    uint64_t id;
    int32_t max_width;
    int32_t max_height;
    uint64_t max_decoded_bytes;
    uint64_t size;  // bytes of the image that follow
};

// A status beyond VoImageStatus: the helper could not load the image module
// and the message says why.
#define VO_IMAGE_HELPER_UNAVAILABLE 100

struct VoImageHelperAnswer {
    uint32_t magic;
    int32_t status;  // VoImageStatus, or VO_IMAGE_HELPER_UNAVAILABLE
    uint64_t id;     // the request's
    uint64_t size;   // bytes that follow
};

#ifdef __cplusplus
}
#endif
