// vo-image-helper: runs the image module (vo-image.so) for the application in
// a process of its own, so that a fault inside libvips or a format library
// (an assertion in its thread pool, say) ends this process and not the
// application. It answers requests on its standard input, one at a time, until
// the application closes its end.

#include "image_module/helper_protocol.h"
#include "image_module/image_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Module {
    VoImageFitFn fit = nullptr;
    VoImageFreeFn free = nullptr;
    std::string why;
};

// Beside this program wherever it is copied, else where this build put it.
Module open_module(const char* built_path) {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(self.parent_path() / "vo-image.so");
    candidates.emplace_back(built_path);
    Module m{nullptr, nullptr, "vo-image.so not found"};
    for (const auto& path : candidates) {
        if (!std::filesystem::exists(path, ec)) continue;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = ::dlerror();
            m.why = error != nullptr ? error : path.string();
            continue;
        }
        const auto abi = reinterpret_cast<VoImageAbiFn>(::dlsym(handle, "vo_image_abi"));
        m.fit = reinterpret_cast<VoImageFitFn>(::dlsym(handle, "vo_image_fit"));
        m.free = reinterpret_cast<VoImageFreeFn>(::dlsym(handle, "vo_image_free"));
        if (abi != nullptr && abi() == VO_IMAGE_MODULE_ABI && m.fit != nullptr && m.free != nullptr) return m;
        m = Module{nullptr, nullptr, path.string() + " is from another build"};
    }
    return m;
}

bool read_all(int fd, void* data, std::size_t size) {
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

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool answer(int fd, int status, const char* bytes, std::size_t size) {
    const VoImageHelperAnswer head{VO_IMAGE_HELPER_MAGIC, status, size};
    return write_all(fd, &head, sizeof head) && write_all(fd, bytes, size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The application going away mid-answer must end this process quietly.
    std::signal(SIGPIPE, SIG_IGN);
    const Module module = open_module(argv[1]);
    constexpr int in = STDIN_FILENO;
    for (;;) {
        VoImageHelperRequest request{};
        if (!read_all(in, &request, sizeof request) || request.magic != VO_IMAGE_HELPER_MAGIC) return 0;
        std::string bytes(request.size, '\0');
        if (!read_all(in, bytes.data(), bytes.size())) return 0;
        if (module.fit == nullptr) {
            if (!answer(in, VO_IMAGE_HELPER_UNAVAILABLE, module.why.data(), module.why.size())) return 0;
            continue;
        }
        VoImageResult result{};
        module.fit(bytes.data(), bytes.size(), request.format, request.max_width, request.max_height,
                   request.max_decoded_bytes, &result);
        const bool sent = result.status == VO_IMAGE_RESIZED
                              ? answer(in, result.status, result.bytes, result.size)
                              : answer(in, result.status, result.message,
                                       result.message != nullptr ? std::strlen(result.message) : 0);
        module.free(&result);
        if (!sent) return 0;
    }
}
