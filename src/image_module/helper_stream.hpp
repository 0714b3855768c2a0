#pragma once
// The helper's end of its stream (helper_protocol.h): a request read whole,
// an answer written whole, each going on after short reads and writes and
// after signals. False when the stream ends or fails, after which the helper
// has nobody left to answer.

#include "foundation/io/write_all.hpp"
#include "image_module/helper_protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace vo::image_helper {

inline bool read_exactly(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A request of this build and the image's bytes that follow it.
inline bool read_request(int fd, VoImageHelperRequest& request, std::string& bytes) {
    if (!read_exactly(fd, &request, sizeof request) || request.magic != VO_IMAGE_HELPER_MAGIC) return false;
    bytes.assign(request.size, '\0');
    return read_exactly(fd, bytes.data(), bytes.size());
}

inline bool send_answer(int fd, const VoImageHelperAnswer& head, std::string_view bytes) {
    return foundation::write_all(fd, std::string_view(reinterpret_cast<const char*>(&head), sizeof head)) &&
           foundation::write_all(fd, bytes);
}

}  // namespace vo::image_helper
