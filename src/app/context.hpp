#pragma once
// The application context the shell is built from, assembled once from
// constants on a thread with a large stack.

#include "app/acl/grants.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vo::app {

// The self-update plug-in's settings.
struct UpdaterSettings {
    // URL templates on the product's API host.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public-key file packages are checked against.
    std::string pubkey;
    std::string windows_install_mode;
};

// The settings of the plug-ins that read any: "deep-link" and "updater".
struct PluginSettings {
    std::vector<std::string> deep_link_schemes;
    UpdaterSettings updater;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string csp;
    std::size_t asset_count = 0;
    PluginSettings plugins;
    // Decides every call of the UI; shared with the shell for the life of the process.
    std::shared_ptr<const acl::RuntimeAuthority> authority;
};

// Fails only on a broken build (no embedded HTML shell).
[[nodiscard]] std::expected<AppContext, std::string> build_context();

// Runs build_context on a thread with an 8 MiB stack and waits for it.
[[nodiscard]] std::expected<AppContext, std::string> build_context_on_large_stack();

// The plug-in settings as the framework's plug-ins read them: an object with
// "deep-link" and "updater", each object's members ordered by key.
[[nodiscard]] std::string plugin_settings_json(const PluginSettings& plugins);

}  // namespace vo::app
