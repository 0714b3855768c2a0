// libcurl is opened on the first call the program makes into it, not linked:
// loading it brings its TLS and protocol libraries along (GnuTLS, whose
// constructor reads the system's crypto policy and loads p11-kit's modules,
// OpenSSL's libssl, LDAP, SASL, SSH, RTMP), a few megabytes that a run which
// never goes online would carry for nothing.
//
// The program keeps calling libcurl's functions by their own names: the
// definitions below stand in for them (hidden, so the library itself never
// binds to them) and forward to the library, opened once. A libcurl function
// the program starts to use needs its line here; the link says which.
// Without the library every call fails as libcurl's own calls fail when it
// cannot allocate: no handle, or an error code.

#include "foundation/log/log.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace vo::foundation::curl {
namespace {

constexpr std::string_view kCurlLibraryTarget = "vostrelle_desktop_lib::net";

struct CurlLibrary {
    void* handle = nullptr;
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_free) free_text = nullptr;
};

template <typename F>
bool bind_curl_symbol(void* handle, F& function, const char* name) {
    function = reinterpret_cast<F>(::dlsym(handle, name));
    return function != nullptr;
}

CurlLibrary open_curl_library() {
    CurlLibrary lib;
    lib.handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        const char* why = ::dlerror();
        log::error(kCurlLibraryTarget, "libcurl could not be loaded: {}", why != nullptr ? why : "unknown error");
        return lib;
    }
    void* h = lib.handle;
    const bool complete =
        bind_curl_symbol(h, lib.global_init, "curl_global_init") &&
        bind_curl_symbol(h, lib.easy_init, "curl_easy_init") &&
        bind_curl_symbol(h, lib.easy_cleanup, "curl_easy_cleanup") &&
        bind_curl_symbol(h, lib.easy_reset, "curl_easy_reset") &&
        bind_curl_symbol(h, lib.easy_perform, "curl_easy_perform") &&
        bind_curl_symbol(h, lib.easy_setopt, "curl_easy_setopt") &&
        bind_curl_symbol(h, lib.easy_getinfo, "curl_easy_getinfo") &&
        bind_curl_symbol(h, lib.easy_strerror, "curl_easy_strerror") &&
        bind_curl_symbol(h, lib.slist_append, "curl_slist_append") &&
        bind_curl_symbol(h, lib.slist_free_all, "curl_slist_free_all") && bind_curl_symbol(h, lib.url, "curl_url") &&
        bind_curl_symbol(h, lib.url_cleanup, "curl_url_cleanup") && bind_curl_symbol(h, lib.url_set, "curl_url_set") &&
        bind_curl_symbol(h, lib.url_get, "curl_url_get") &&
        bind_curl_symbol(h, lib.url_strerror, "curl_url_strerror") && bind_curl_symbol(h, lib.free_text, "curl_free");
    if (!complete) {
        log::error(kCurlLibraryTarget, "libcurl lacks a function the program uses");
        return CurlLibrary{};
    }
    return lib;
}

// Opened by the first caller; the others wait for it (a static's
// initialisation runs once, whichever thread comes first). Empty when the
// library could not be opened.
const CurlLibrary& curl_library() {
    static const CurlLibrary lib = open_curl_library();
    return lib;
}

}  // namespace
}  // namespace vo::foundation::curl

// The names are libcurl's; a few are also its type-checking macros, hence the
// parentheses.
namespace {
const auto& forwarded_curl() { return vo::foundation::curl::curl_library(); }
}  // namespace

extern "C" {

[[gnu::visibility("hidden")]] CURLcode(curl_global_init)(long flags) {
    return forwarded_curl().handle != nullptr ? forwarded_curl().global_init(flags) : CURLE_FAILED_INIT;
}

[[gnu::visibility("hidden")]] CURL*(curl_easy_init)() {
    return forwarded_curl().handle != nullptr ? forwarded_curl().easy_init() : nullptr;
}

[[gnu::visibility("hidden")]] void(curl_easy_cleanup)(CURL* handle) {
    if (handle != nullptr) forwarded_curl().easy_cleanup(handle);
}

[[gnu::visibility("hidden")]] void(curl_easy_reset)(CURL* handle) {
    if (handle != nullptr) forwarded_curl().easy_reset(handle);
}

[[gnu::visibility("hidden")]] CURLcode(curl_easy_perform)(CURL* handle) {
    return handle != nullptr ? forwarded_curl().easy_perform(handle) : CURLE_BAD_FUNCTION_ARGUMENT;
}

// An option's number says the type of its one argument, as libcurl reads it.
[[gnu::visibility("hidden")]] CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    const auto& curl = forwarded_curl();
    va_list args;
    va_start(args, option);
    CURLcode code = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = curl.easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = curl.easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        code = curl.easy_setopt(handle, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = curl.easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        code = curl.easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

// Every piece of information is written through the one pointer given.
[[gnu::visibility("hidden")]] CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
    if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return forwarded_curl().easy_getinfo(handle, info, out);
}

[[gnu::visibility("hidden")]] const char*(curl_easy_strerror)(CURLcode code) {
    return forwarded_curl().handle != nullptr ? forwarded_curl().easy_strerror(code) : "libcurl could not be loaded";
}

[[gnu::visibility("hidden")]] curl_slist*(curl_slist_append)(curl_slist* list, const char* line) {
    return forwarded_curl().handle != nullptr ? forwarded_curl().slist_append(list, line) : nullptr;
}

[[gnu::visibility("hidden")]] void(curl_slist_free_all)(curl_slist* list) {
    if (list != nullptr) forwarded_curl().slist_free_all(list);
}

[[gnu::visibility("hidden")]] CURLU*(curl_url)() {
    return forwarded_curl().handle != nullptr ? forwarded_curl().url() : nullptr;
}

[[gnu::visibility("hidden")]] void(curl_url_cleanup)(CURLU* url) {
    if (url != nullptr) forwarded_curl().url_cleanup(url);
}

[[gnu::visibility("hidden")]] CURLUcode(curl_url_set)(CURLU* url, CURLUPart what, const char* part,
                                                      unsigned int flags) {
    return url != nullptr ? forwarded_curl().url_set(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

[[gnu::visibility("hidden")]] CURLUcode(curl_url_get)(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    return url != nullptr ? forwarded_curl().url_get(url, what, part, flags) : CURLUE_BAD_HANDLE;
}

[[gnu::visibility("hidden")]] const char*(curl_url_strerror)(CURLUcode code) {
    return forwarded_curl().handle != nullptr ? forwarded_curl().url_strerror(code) : "libcurl could not be loaded";
}

[[gnu::visibility("hidden")]] void(curl_free)(void* p) {
    if (p != nullptr) forwarded_curl().free_text(p);
}

}  // extern "C"
