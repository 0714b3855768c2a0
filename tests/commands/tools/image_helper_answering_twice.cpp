// A misbehaving image helper for the tests: it speaks the helper's protocol
// but sends every answer twice, the second time at once or, with
// VO_TEST_ANSWER_LATE set, just before the next request's answer. Each answer
// is "resized" to the request's own bytes, so whoever reads it can tell which
// image it belongs to.

#include "image_module/helper_protocol.h"
#include "image_module/helper_stream.hpp"
#include "image_module/image_module.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

bool send(const VoImageHelperAnswer& head, const std::string& bytes) {
    return vo::image_helper::send_answer(STDIN_FILENO, head, bytes);
}

}  // namespace

int main() {
    const bool late = std::getenv("VO_TEST_ANSWER_LATE") != nullptr;
    VoImageHelperAnswer last_head{};
    std::string last;
    for (;;) {
        VoImageHelperRequest request{};
        std::string bytes;
        if (!vo::image_helper::read_request(STDIN_FILENO, request, bytes)) return 0;
        const VoImageHelperAnswer head{VO_IMAGE_HELPER_MAGIC, VO_IMAGE_RESIZED, request.id, bytes.size()};
        if (late && last_head.magic != 0 && !send(last_head, last)) return 0;
        if (!send(head, bytes) || (!late && !send(head, bytes))) return 0;
        last_head = head;
        last = std::move(bytes);
    }
}
