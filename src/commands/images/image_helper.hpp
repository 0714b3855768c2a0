#pragma once
// The image module run in a helper process (vo-image-helper, beside the
// executable, and only there): started when an image is on its way or with
// the first image, kept for the next ones, started afresh after it has died.
// A fault inside the image library ends the helper, never the application.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vo::commands::images {

struct HelperAnswer {
    int status;         // VoImageStatus
    std::string bytes;  // the re-encoded image, or the module's message
};

struct HelperFailure {
    enum class Kind {
        Unavailable,  // the helper or its module could not be started, or no helper answers in turn
        Stopped,      // the helper died or stopped answering during this image
    };
    Kind kind;
    std::string message;
};

// One image through the helper, as vo_image_fit (image_module.h) takes it.
// Calls are served one at a time. Messages are valid UTF-8.
[[nodiscard]] std::expected<HelperAnswer, HelperFailure> fit_in_helper(std::string_view image, int format,
                                                                       int max_width, int max_height,
                                                                       std::uint64_t max_decoded_bytes);

// Starts the helper, which loads and warms up the image module on its own,
// unless one is running; returns at once. For the moments when an image is
// likely to follow (the cropper opens, an upload begins), so the image does
// not wait for the helper, and an application that handles none never pays
// for it.
void warm_image_helper();

// Ends the helper, if one runs, once it has finished the image it is on; the
// next image (or warm-up) starts a new one.
void stop_image_helper();

}  // namespace vo::commands::images
