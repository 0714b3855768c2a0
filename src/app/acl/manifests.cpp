/*
 * Expands the hand-written rows of kPlugins into manifests that own their strings.
 * build_manifest_table makes the "core" manifest, then has build_plugin_manifest turn each row
 * into one manifest: two permissions per command, a copied default set, and whatever
 * add_exceptions supplies for that plug-in. Identifiers are spelled by permission_id, so the
 * default sets in the rows have to follow the same rule. The remaining functions convert manifest
 * names, command keys and qualified names by text alone and never consult the table.
 */
#include "app/acl/manifests.hpp"

#include <initializer_list>

namespace vo::app::acl {

namespace {

using Names = std::initializer_list<std::string_view>;

// One plug-in as written down: its commands and its default set. Every
// command gets its allow-/deny- pair by the naming rule; the few permissions
// the rule does not make are added by `add_exceptions`.
struct PluginManifest {
    // The manifest's key in the table, "core:" included; add_exceptions also picks its branch by
    // it.
    std::string_view name;
    // Spelled with underscores, as in the permissions' command lists. The list does not own its
    // elements: they live as long as kPlugins because its braces create them, so a row built
    // inside a function and returned would point at dead arrays.
    Names commands;
    // Permission identifiers, not commands. They are copied without being matched to the commands,
    // so renaming a command means changing its entry here as well.
    Names default_set;
};

// The application plug-in's command returning the version of the web toolkit
// itself; it sorts between "supports_multiple_windows" and "version".
constexpr std::string_view kToolkitVersion = "toolkit_version";

// Adding a command to a row creates its two permissions but grants nothing by default until the
// allow- identifier is listed too. In core:webview, "print" yields allow-print and deny-print, yet
// neither is in the default set.
const PluginManifest kPlugins[] = {
    {"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
      "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "supports_multiple_windows", kToolkitVersion, "version"},
     {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
      "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
    {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
    {"log", {"log"}, {"allow-log"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    {"window-state",
     {"filename", "restore_state", "save_window_state"},
     {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
};

// The "core" manifest only groups the nine core default sets, in this order.
constexpr std::string_view kCoreDefaultSet[] = {
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default",
};

// Serves both the initializer lists of kPlugins and the plain array kCoreDefaultSet, as std::begin
// and std::end accept either.
template <typename Range>
std::vector<std::string> strings(const Range& names) {
    // A string_view does not convert to std::string implicitly; the iterator-pair constructor
    // builds each element explicitly and keeps the order.
    return {std::begin(names), std::end(names)};
}

// Leaves the description, both scopes, platforms and version absent, so the permission concerns
// commands alone.
Permission command_permission(std::string identifier, std::vector<std::string> allow, std::vector<std::string> deny) {
    Permission p;
    p.identifier = std::move(identifier);
    p.commands_allow = std::move(allow);
    p.commands_deny = std::move(deny);
    return p;
}

// Files the permission under its own identifier, which keeps map key and identifier equal. emplace
// leaves an existing entry alone, so of two equal identifiers the first stays.
void insert(Manifest& m, Permission p) {
    // Copied out first because p, identifier included, is moved into the same map entry.
    std::string key = p.identifier;
    m.permissions.emplace(std::move(key), std::move(p));
}

// The permissions the naming rule does not make.
void add_exceptions(std::string_view name, Manifest& m) {
    if (name == "dialog") {
        // "ask" and "confirm" are kinds of message box, not commands of their own.
        for (std::string_view kind : {"ask", "confirm"}) {
            // Both kinds refer to the one command "message", so allow-ask and allow-confirm allow
            // exactly what allow-message does.
            insert(m, command_permission("allow-" + std::string(kind), {"message"}, {}));
            insert(m, command_permission("deny-" + std::string(kind), {}, {"message"}));
        }
    } else if (name == "opener") {
        std::vector<ScopeValue> urls;
        // The double braces matter: nlohmann::json reads a list holding one pair that starts with
        // a string as an object, so "mailto:*" becomes {"url": "mailto:*"}.
        for (std::string_view url : kDefaultUrls) urls.push_back(ScopeValue{{"url", std::string(url)}});
        Permission p;
        // The opener's default set names this identifier, and no command of that plug-in would
        // produce it.
        p.identifier = "allow-default-urls";
        // The permission carries only a scope; its command lists stay empty. The command
        // "open_url" is allowed by allow-open-url.
        p.scope_allow = std::move(urls);
        insert(m, std::move(p));
    }
}

// For autostart's "is_enabled" the loop adds allow-is-enabled and deny-is-enabled. permission_sets
// and global_scope_schema stay empty, since the rows hold nothing for them.
Manifest build_plugin_manifest(const PluginManifest& plugin) {
    Manifest m;
    m.default_set = PermissionSet{"default", "", strings(plugin.default_set)};
    for (std::string_view command : plugin.commands) {
        // The identifier gets dashes, but the list keeps the command's underscores, the spelling
        // command_key also preserves.
        insert(m, command_permission(permission_id("allow-", command), {std::string(command)}, {}));
        insert(m, command_permission(permission_id("deny-", command), {}, {std::string(command)}));
    }
    // Runs after the loop, so an exception whose identifier equals a generated one would be
    // dropped by insert.
    add_exceptions(plugin.name, m);
    return m;
}

}  // namespace

// "core:window" gives "window", while "opener" and plain "core", which lacks the colon, come back
// unchanged. The result is a view into the argument and must not outlive that string.
std::string_view plugin_name(std::string_view manifest) {
    constexpr std::string_view kCore = "core:";
    return manifest.starts_with(kCore) ? manifest.substr(kCore.size()) : manifest;
}

// "core:window" and "set_title" give "plugin:window|set_title". As "core:" is dropped, a plug-in
// named just "window" would share its keys with core:window.
std::string command_key(std::string_view manifest, std::string_view command) {
    std::string key = "plugin:";
    key += plugin_name(manifest);
    key += '|';
    key += command;
    return key;
}

// "allow-" and "get_all_windows" give "allow-get-all-windows". The prefix is copied as it stands,
// so it must bring its own dash.
std::string permission_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

std::optional<QualifiedName> split_qualified(std::string_view name) {
    // Searching from the right keeps core names whole: "core:window:default" splits into
    // "core:window" and "default", where the first colon would give "core" and "window:default".
    const auto colon = name.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Both halves are copies, independent of the argument's storage. Either may be empty:
    // "opener:" yields an empty identifier, not nullopt.
    return QualifiedName{std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

ManifestTable build_manifest_table() {
    ManifestTable table;
    Manifest core;
    // "core" has no permissions of its own; each entry is a qualified name for the default set of
    // another manifest in this table.
    core.default_set = PermissionSet{"default", "", strings(kCoreDefaultSet)};
    table.emplace("core", std::move(core));
    // Row order has no effect on the result, as the map sorts by name.
    for (const auto& plugin : kPlugins) table.emplace(std::string(plugin.name), build_plugin_manifest(plugin));
    return table;
}

}  // namespace vo::app::acl
