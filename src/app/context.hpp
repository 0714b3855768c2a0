#pragma once
// The application context the shell is built from, assembled once from
// constants on a thread with a large stack.

#include <expected>
#include <string>

namespace vo::app {

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string csp;
    std::size_t asset_count = 0;
};

// Fails only on a broken build (no embedded HTML shell).
[[nodiscard]] std::expected<AppContext, std::string> build_context();

// Runs build_context on a thread with an 8 MiB stack and waits for it.
[[nodiscard]] std::expected<AppContext, std::string> build_context_on_large_stack();

}  // namespace vo::app
