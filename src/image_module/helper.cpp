// vo-image-helper: runs the image module (vo-image.so) for the application in
// a process of its own, so that a fault inside libvips or a format library
// (an assertion in its thread pool, say) ends this process and not the
// application. It answers requests on its standard input, one at a time, until
// the application closes its end.
//
// The application starts it when an image is on its way (the cropper opens,
// an upload begins), so it loads the module and warms it up at once, while
// the user is still framing the picture; a request that is already waiting
// goes first. Its messages are the bytes the system gives (paths included);
// the application makes them valid UTF-8.

#include "image_module/helper_protocol.h"
#include "image_module/helper_stream.hpp"
#include "image_module/image_module.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace {

struct Module {
    VoImageFitFn fit = nullptr;
    VoImageFreeFn free = nullptr;
    std::string why;  // when it cannot be used
};

// Only the module beside this program: a copy taken to another workstation
// must never load whatever lies at some path of the machine it was built on.
Module open_module() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {nullptr, nullptr, "cannot find the image helper's own folder: " + ec.message()};
    const auto path = self.parent_path() / "vo-image.so";
    if (!std::filesystem::exists(path, ec)) return {nullptr, nullptr, path.string() + " not found"};
    // Lazy binding: the module's chain of a hundred libraries is mapped at
    // once, but each symbol is looked up only when first called.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        return {nullptr, nullptr, error != nullptr ? error : path.string() + " cannot be loaded"};
    }
    const auto abi = reinterpret_cast<VoImageAbiFn>(::dlsym(handle, "vo_image_abi"));
    const auto start = reinterpret_cast<VoImageStartFn>(::dlsym(handle, "vo_image_start"));
    Module m{reinterpret_cast<VoImageFitFn>(::dlsym(handle, "vo_image_fit")),
             reinterpret_cast<VoImageFreeFn>(::dlsym(handle, "vo_image_free")),
             {}};
    if (abi == nullptr || abi() != VO_IMAGE_MODULE_ABI || start == nullptr || m.fit == nullptr || m.free == nullptr)
        return {nullptr, nullptr, path.string() + " is from another build"};
    VoImageResult started{};
    if (start(&started) != 0) {
        std::string why = started.message != nullptr ? started.message : "the image library did not start";
        m.free(&started);
        return {nullptr, nullptr, std::move(why)};
    }
    if (const auto warm = reinterpret_cast<VoImageWarmFn>(::dlsym(handle, "vo_image_warm")); warm != nullptr) {
        pollfd waiting{STDIN_FILENO, POLLIN, 0};
        if (::poll(&waiting, 1, 0) == 0) warm();
    }
    return m;
}

bool answer(int fd, std::uint64_t id, int status, const char* bytes, std::size_t size) {
    return vo::image_helper::send_answer(fd, {VO_IMAGE_HELPER_MAGIC, status, id, size}, std::string_view(bytes, size));
}

}  // namespace

int main() {
    // The application going away mid-answer must end this process quietly.
    std::signal(SIGPIPE, SIG_IGN);
    const Module module = open_module();
    constexpr int in = STDIN_FILENO;
    for (;;) {
        VoImageHelperRequest request{};
        std::string bytes;
        if (!vo::image_helper::read_request(in, request, bytes)) return 0;
        if (module.fit == nullptr) {
            if (!answer(in, request.id, VO_IMAGE_HELPER_UNAVAILABLE, module.why.data(), module.why.size())) return 0;
            continue;
        }
        VoImageResult result{};
        module.fit(bytes.data(), bytes.size(), request.format, request.max_width, request.max_height,
                   request.max_decoded_bytes, &result);
        const bool sent = result.status == VO_IMAGE_RESIZED
                              ? answer(in, request.id, result.status, result.bytes, result.size)
                              : answer(in, request.id, result.status, result.message,
                                       result.message != nullptr ? std::strlen(result.message) : 0);
        module.free(&result);
        if (!sent) return 0;
    }
}
