#pragma once
// The image module run in a helper process (vo-image-helper, beside the
// executable or where this build put it): started with the first image and
// kept for the next ones, started afresh after it has died. A fault inside the
// image library ends the helper, never the application.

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
        Unavailable,  // the helper or its module could not be started
        Stopped,      // the helper died or stopped answering during this image
    };
    Kind kind;
    std::string message;
};

// One image through the helper, as vo_image_fit (image_module.h) takes it.
// Calls are served one at a time.
[[nodiscard]] std::expected<HelperAnswer, HelperFailure> fit_in_helper(std::string_view image, int format,
                                                                       int max_width, int max_height,
                                                                       std::uint64_t max_decoded_bytes);

}  // namespace vo::commands::images
