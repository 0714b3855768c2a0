// A misbehaving image helper for the tests: it speaks the helper's protocol
// but sends every answer twice, the second time at once or, with
// VO_TEST_ANSWER_LATE set, just before the next request's answer. Each answer
// is "resized" to the request's own bytes, so whoever reads it can tell which
// image it belongs to.

#include "image_module/helper_protocol.h"
#include "image_module/image_module.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

bool read_all(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send(const VoImageHelperAnswer& head, const std::string& bytes) {
    return write_all(STDIN_FILENO, &head, sizeof head) && write_all(STDIN_FILENO, bytes.data(), bytes.size());
}

}  // namespace

int main() {
    const bool late = std::getenv("VO_TEST_ANSWER_LATE") != nullptr;
    VoImageHelperAnswer last_head{};
    std::string last;
    for (;;) {
        VoImageHelperRequest request{};
        if (!read_all(STDIN_FILENO, &request, sizeof request)) return 0;
        std::string bytes(request.size, '\0');
        if (!read_all(STDIN_FILENO, bytes.data(), bytes.size())) return 0;
        const VoImageHelperAnswer head{VO_IMAGE_HELPER_MAGIC, VO_IMAGE_RESIZED, request.id, bytes.size()};
        if (late && last_head.magic != 0 && !send(last_head, last)) return 0;
        if (!send(head, bytes) || (!late && !send(head, bytes))) return 0;
        last_head = head;
        last = std::move(bytes);
    }
}
