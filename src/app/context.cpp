/*
 * Gathers the build's constants, the page policy, the asset count and the access authority into
 * one AppContext. build_context does the work; build_context_on_large_stack runs it on a thread of
 * its own and passes on its result or error. plugin_settings_json separately renders the plug-in
 * settings as JSON text.
 */
#include "app/context.hpp"

#include "app/assets.hpp"
#include "app/identity.hpp"
#include "foundation/build_info.hpp"

#include <nlohmann/json.hpp>

#include <pthread.h>

namespace vo::app {

namespace {

PluginSettings plugin_settings() {
    PluginSettings p;
    p.deep_link_schemes = {std::string(config::kDeepLinkScheme)};
    p.updater.endpoints = {config::api_origin(foundation::build_info::default_api_base_url()) +
                           std::string(config::kUpdatePath)};
    p.updater.pubkey = std::string(config::kUpdatePublicKey);
    p.updater.windows_install_mode = std::string(config::kUpdateWindowsInstallMode);
    return p;
}

}  // namespace

std::expected<AppContext, std::string> build_context() {
    AppContext c{std::string(config::kProductName),
                 std::string(foundation::build_info::version()),
                 std::string(config::kIdentifier),
                 assets::configured_csp(),
                 assets::list().size(),
                 plugin_settings(),
                 std::make_shared<const acl::RuntimeAuthority>(acl::RuntimeAuthority::build())};
    // get decodes the page, so one that is present but does not decode fails here too.
    if (!assets::get("/index.html")) return std::unexpected("the embedded UI has no /index.html");
    return c;
}

std::expected<AppContext, std::string> build_context_on_large_stack() {
    // Lives on the caller's stack and is written by the thread, so the function must join before
    // it returns.
    struct Job {
        std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->result = build_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// The doubled braces make objects: {{"schemes", x}} becomes {"schemes": x}, whereas {"schemes", x}
// would be a two-element array.
std::string plugin_settings_json(const PluginSettings& plugins) {
    // nlohmann::json keeps object members ordered by key.
    const nlohmann::json settings = {
        {"deep-link", {{"desktop", {{"schemes", plugins.deep_link_schemes}}}}},
        {"updater",
         {{"endpoints", plugins.updater.endpoints},
          {"pubkey", plugins.updater.pubkey},
          {"windows", {{"installMode", plugins.updater.windows_install_mode}}}}},
    };
    return settings.dump();
}

}  // namespace vo::app
