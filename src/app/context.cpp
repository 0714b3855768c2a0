#include "app/context.hpp"

#include "app/assets.hpp"
#include "app/identity.hpp"
#include "foundation/build_info.hpp"

#include <pthread.h>

namespace vo::app {

std::expected<AppContext, std::string> build_context() {
    AppContext c{std::string(config::kProductName), std::string(foundation::build_info::version()),
                 std::string(config::kIdentifier), assets::configured_csp(), assets::list().size()};
    if (!assets::get("/index.html")) return std::unexpected("the embedded UI has no /index.html");
    return c;
}

std::expected<AppContext, std::string> build_context_on_large_stack() {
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

}  // namespace vo::app
