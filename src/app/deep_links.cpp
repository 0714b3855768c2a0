/*
 * Keeps one process-wide handler behind a mutex; dispatch copies it under the lock and calls the
 * copy after releasing it, so a handler may call set_handler itself without deadlocking.
 */
#include "app/deep_links.hpp"

#include "app/identity.hpp"
#include "foundation/log/log.hpp"

#include <mutex>

namespace vo::app::deep_links {

namespace {
std::mutex g_mutex;
Handler g_handler;
}  // namespace

void set_handler(Handler handler) {
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

void dispatch(const std::string& url) {
    Handler handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
    }
    if (!handler) {
        foundation::log::debug("vostrelle_desktop_lib::deep_link", "No handler for a deep link yet; dropped it");
        return;
    }
    handler(url);
}

std::optional<std::string> sole_link(const std::vector<std::string>& argv) {
    // argv[0] is the program, so size 2 means exactly one argument; a link with anything beside it
    // gives nothing.
    if (argv.size() == 2 && argv[1].starts_with(config::kDeepLinkPrefix)) return argv[1];
    return std::nullopt;
}

}  // namespace vo::app::deep_links
