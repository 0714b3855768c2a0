/*
 * Checks the permission data behind each page's calls, in process and without opening a window.
 * The tests follow that data through its stages: the manifest table gives each plug-in its
 * permissions and default set, a capability is resolved against that table into a record of
 * allowed command keys, and the runtime authority answers single calls by key, window and page
 * origin. The expected grants are written out by hand rather than derived from the table, so a
 * change in either the manifests or the resolving shows up as a difference.
 */
#include "app/acl/grants.hpp"
#include "app/acl/manifests.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vo::app::acl {
namespace {

// A std::map iterates in ascending key order, so the result is already sorted and can be compared
// with a written list by plain equality. The grants held under each key are left out here; the
// tests compare those separately.
std::vector<std::string> keys_of(const std::map<std::string, std::vector<ResolvedCommand>>& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
}

// Builds full command keys in the order given: "plugin:app|" with "name" becomes
// "plugin:app|name". Nothing is sorted, so the caller has to list the names in byte order.
std::vector<std::string> with_prefix(std::string_view prefix, std::initializer_list<std::string_view> names) {
    std::vector<std::string> out;
    for (auto n : names) out.push_back(std::string(prefix) + std::string(n));
    return out;
}

// The 110 plug-in commands the main and cropper windows are granted, in key order.
std::vector<std::string> expected_main_grants() {
    // The groups stand in the byte order of their full prefixes, because the list is compared
    // element by element with sorted map keys. That puts "plugin:window-state|" before
    // "plugin:window|", as '-' sorts below '|'. A new command has to go in at its sorted place,
    // not at the end of its group.
    std::vector<std::vector<std::string>> groups = {
        with_prefix("plugin:app|", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                    "supports_multiple_windows", "toolkit_version", "version"}),
        with_prefix("plugin:autostart|", {"disable", "enable", "is_enabled"}),
        with_prefix("plugin:deep-link|", {"get_current"}),
        with_prefix("plugin:dialog|", {"message", "open", "save"}),
        with_prefix("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}),
        with_prefix("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}),
        with_prefix("plugin:menu|", {"append",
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
                                     "text"}),
        with_prefix("plugin:opener|", {"open_url", "reveal_item_in_dir"}),
        with_prefix("plugin:path|", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                                     "resolve_directory"}),
        with_prefix("plugin:process|", {"exit", "restart"}),
        with_prefix("plugin:resources|", {"close"}),
        with_prefix("plugin:tray|", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                     "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
        with_prefix("plugin:updater|", {"check", "download", "download_and_install", "install"}),
        with_prefix("plugin:webview|",
                    {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}),
        with_prefix("plugin:window-state|", {"filename", "restore_state", "save_window_state"}),
        with_prefix("plugin:window|",
                    {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                     "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                     "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                     "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                     "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                     "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                     "scale_factor",       "scene_identifier",   "theme",           "title"}),
    };
    std::vector<std::string> all;
    // Joining in group order is enough to give a sorted list only because both the groups and the
    // names inside them are already sorted.
    for (auto& g : groups) all.insert(all.end(), g.begin(), g.end());
    return all;
}

TEST(PermissionManifests, TableHoldsEachPluginWithItsCountsInByteOrder) {
    // The first number counts allow and deny permissions together, the second the entries of the
    // default set. For core:menu, 22 commands with an allow and a deny each make 44. The opener's
    // 7 is odd because it includes allow-default-urls, which carries a scope instead of a command.
    struct Row {
        std::string_view name;
        std::size_t permissions;
        std::size_t default_entries;
    };
    const Row rows[] = {
        {"autostart", 6, 3},   {"core", 0, 9},          {"core:app", 30, 8},      {"core:event", 8, 4},
        {"core:image", 10, 5}, {"core:menu", 44, 22},   {"core:path", 16, 8},     {"core:resources", 2, 1},
        {"core:tray", 24, 12}, {"core:webview", 36, 4}, {"core:window", 156, 28}, {"deep-link", 8, 1},
        {"dialog", 10, 3},     {"log", 2, 1},           {"opener", 7, 3},         {"process", 4, 2},
        {"updater", 8, 4},     {"window-state", 6, 3},
    };
    const ManifestTable table = build_manifest_table();
    // Has to stop the test on a mismatch: the loop below steps through the table and the rows side
    // by side, and a shorter table would carry the iterator past its end.
    ASSERT_EQ(table.size(), std::size(rows));
    auto it = table.begin();
    std::size_t total = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Stops at the first name out of place, since the rows after it would be compared with the
        // wrong manifests.
        ASSERT_EQ(it->first, row.name);
        const Manifest& m = it->second;
        EXPECT_EQ(m.permissions.size(), row.permissions);
        // The default set is optional and is dereferenced in the lines below, so a missing one
        // must end the test here.
        ASSERT_TRUE(m.default_set);
        EXPECT_EQ(m.default_set->identifier, "default");
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_EQ(m.default_set->permissions.size(), row.default_entries);
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_FALSE(m.global_scope_schema);
        for (const auto& [id, p] : m.permissions) {
            // The map key repeats the permission's own identifier, and the two have to stay equal.
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description || p.platforms || p.version) << id;
        }
        // Every bare default entry names a permission of its own manifest.
        for (const auto& entry : m.default_set->permissions)
            if (row.name != "core") {
                // The "core" manifest is passed over because its entries are qualified names of
                // other manifests' default sets, such as core:path:default, and its own permission
                // map is empty.
                EXPECT_TRUE(m.permissions.contains(entry)) << entry;
            }
        total += m.permissions.size();
        ++it;
    }
    // The sum of the permissions column above; adding or removing a permission means changing both
    // its row and this total.
    EXPECT_EQ(total, 377u);
    EXPECT_EQ(table.at("core").default_set->permissions.front(), "core:path:default");
    EXPECT_EQ(table.at("core").default_set->permissions.back(), "core:tray:default");
}

TEST(PermissionManifests, RuleMadePermissionsAndTheExceptions) {
    const ManifestTable table = build_manifest_table();
    // A rule-made pair: one command in one list, the other list empty, no scope lists at all.
    const Permission& allow = table.at("core:menu").permissions.at("allow-remove-at");
    EXPECT_EQ(allow.commands_allow, std::vector<std::string>{"remove_at"});
    EXPECT_TRUE(allow.commands_deny.empty());
    EXPECT_FALSE(allow.scope_allow || allow.scope_deny);
    const Permission& deny = table.at("core:menu").permissions.at("deny-remove-at");
    EXPECT_TRUE(deny.commands_allow.empty());
    EXPECT_EQ(deny.commands_deny, std::vector<std::string>{"remove_at"});

    // "ask" and "confirm" allow and deny the one "message" command.
    const auto& dialog = table.at("dialog").permissions;
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
        EXPECT_EQ(dialog.at(id).commands_allow, std::vector<std::string>{"message"}) << id;
    for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
        EXPECT_EQ(dialog.at(id).commands_deny, std::vector<std::string>{"message"}) << id;

    // The opener's URL scope: first in its map, last in its default set, no commands.
    const Manifest& opener = table.at("opener");
    // "allow-default-urls" comes first in the map because 'd' sorts before the 'o' of
    // "allow-open-url".
    EXPECT_EQ(opener.permissions.begin()->first, "allow-default-urls");
    EXPECT_EQ(opener.default_set->permissions.back(), "allow-default-urls");
    const Permission& urls = opener.permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.commands_allow.empty() && urls.commands_deny.empty());
    ASSERT_TRUE(urls.scope_allow);
    // Comparing the dumped text checks the order of the entries as well as their content.
    EXPECT_EQ(nlohmann::json(*urls.scope_allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_FALSE(urls.scope_deny);
    // The command's own permission has no URL list; the addresses come only from the separate
    // scope permission.
    EXPECT_FALSE(opener.permissions.at("allow-open-url").scope_allow);

    // Default sets keep their written order, maps their byte order.
    EXPECT_EQ(table.at("core:path").default_set->permissions.front(), "allow-resolve-directory");
    EXPECT_EQ(table.at("core:window").permissions.begin()->first, "allow-activity-name");
    EXPECT_EQ(table.at("core:window").permissions.rbegin()->first, "deny-unminimize");
}

TEST(PermissionManifests, NamesAndKeys) {
    // The "core:" part of a manifest name is dropped from the command key, while a name without
    // it, such as window-state, is used whole. Underscores in the command stay as they are.
    EXPECT_EQ(command_key("core:app", "bundle_type"), "plugin:app|bundle_type");
    EXPECT_EQ(command_key("window-state", "save_window_state"), "plugin:window-state|save_window_state");
    // Permission identifiers use dashes where the command has underscores.
    EXPECT_EQ(permission_id("allow-", "set_show_menu_on_left_click"), "allow-set-show-menu-on-left-click");
    // The split is at the last colon: "core:window:default" gives "core:window" and "default",
    // where the first colon would have given "core". A name without a colon gives no result.
    auto q = split_qualified("core:window:default");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->manifest, "core:window");
    EXPECT_EQ(q->identifier, "default");
    EXPECT_FALSE(split_qualified("allow-title"));
}

TEST(PermissionGrants, MainCapabilityResolvesToTheLiteralGrantList) {
    const ManifestTable table = build_manifest_table();
    ResolvedRecord record;
    resolve_into(table, main_capability(), record);
    EXPECT_EQ(keys_of(record.allowed), expected_main_grants());
    // One grant naming both windows is expected under each key, not one grant per window, and the
    // window names are compared in this order.
    const ResolvedCommand grant{std::nullopt, {"cropper", "main"}, {}, std::nullopt};
    for (const auto& [key, grants] : record.allowed) EXPECT_EQ(grants, std::vector<ResolvedCommand>{grant}) << key;
    EXPECT_TRUE(record.denied.empty());
    EXPECT_TRUE(record.command_scopes.empty());
    // The opener's URL permission names no command, so its scope is filed under the plug-in as a
    // whole and the command scopes stay empty.
    ASSERT_EQ(record.global_scopes.size(), 1u);
    const ResolvedScope& opener = record.global_scopes.at("opener");
    EXPECT_EQ(nlohmann::json(opener.allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_TRUE(opener.deny.empty());

    // A separate record, so that the count comes from this capability alone. The 92 are the core
    // groups of the list above: 8 app, 4 event, 5 image, 22 menu, 8 path, 1 resources, 12 tray, 4
    // webview and 28 window commands. The other plug-ins add 18, which makes 110.
    ResolvedRecord core;
    resolve_into(table, Capability{{"main"}, {"core:default"}}, core);
    EXPECT_EQ(core.allowed.size(), 92u);
}

TEST(PermissionGrants, TheRecordGrantsMainAndCropperOnly) {
    const ManifestTable table = build_manifest_table();
    const ResolvedRecord record = build_resolved_record(table);
    EXPECT_EQ(keys_of(record.allowed), expected_main_grants());
    EXPECT_EQ(record.allowed.size(), 110u);
    const ResolvedCommand grant{std::nullopt, {"cropper", "main"}, {}, std::nullopt};
    for (const auto& [key, grants] : record.allowed) EXPECT_EQ(grants, std::vector<ResolvedCommand>{grant}) << key;
    // The allowed keys are all plug-in keys, so the application's own commands have no entry in
    // the record. With this flag false they pass without one, as the authority's cases below show
    // for open_path.
    EXPECT_FALSE(record.own_command_check);
}

TEST(RuntimeAuthority, DecidesEachCallByKeyWindowAndOrigin) {
    const RuntimeAuthority authority = RuntimeAuthority::build();
    // An empty remote_url stands for one of the application's own pages; a set one is the address
    // of a foreign page.
    struct Case {
        std::string_view key;
        std::string_view window;
        std::optional<std::string_view> remote_url;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|title", "main", std::nullopt, true},
        {"plugin:window|title", "cropper", std::nullopt, true},
        // The logs window holds no plug-in grant.
        {"plugin:window|title", "logs", std::nullopt, false},
        {"plugin:event|emit", "logs", std::nullopt, false},
        {"plugin:event|listen", "logs", std::nullopt, false},
        {"plugin:window|is_visible", "logs", std::nullopt, false},
        {"plugin:opener|reveal_item_in_dir", "logs", std::nullopt, false},
        {"plugin:opener|open_url", "logs", std::nullopt, false},
        // A page that is not the application's own gets nothing, in any window.
        {"plugin:window|title", "main", "https://example.com/", false},
        {"get_projects", "main", "https://example.com/", false},
        // Keys and labels match whole.
        {"plugin:window|set_title", "main", std::nullopt, false},
        {"plugin:webview|set_webview_size", "main", std::nullopt, false},
        {"plugin:window|title", "main2", std::nullopt, false},
        {"plugin:window|title", "mai", std::nullopt, false},
        {"plugin:log|log", "main", std::nullopt, false},
        {"plugin:opener|open_path", "main", std::nullopt, false},
        {"plugin:window|hide", "cropper", std::nullopt, false},
        // Application commands: every one from the application's own pages, in every window.
        {"clear_credentials", "main", std::nullopt, true},
        {"open_path", "main", std::nullopt, true},
        {"get_credentials", "logs", std::nullopt, true},
        {"open_path", "logs", std::nullopt, true},
        {"read_app_log", "logs", std::nullopt, true},
        {"get_remote_api_config", "cropper", std::nullopt, true},
        {"cropper_close", "cropper", std::nullopt, true},
        {"open_path", "logs", "https://example.com/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from " + std::string(c.window));
        // An empty result means the call may go ahead; otherwise it holds the text of the refusal.
        // The case's window name fills both of the caller's first two fields.
        auto refusal = authority.check(c.key, Caller{c.window, c.window, c.remote_url});
        EXPECT_EQ(!refusal.has_value(), c.allowed);
        if (refusal) {
            // The refusal repeats the full key, so plugin:event|emit from the logs window gives
            // "Command plugin:event|emit not allowed".
            EXPECT_EQ(*refusal, "Command " + std::string(c.key) + " not allowed");
        }
    }
    // Guards the dereference on the next line, where the four entries are the mailto, tel, http
    // and https patterns. A name with no global scope gives an empty result, not an empty scope.
    ASSERT_TRUE(authority.global_scope("opener"));
    EXPECT_EQ(authority.global_scope("opener")->allow.size(), 4u);
    EXPECT_FALSE(authority.global_scope("window"));
}

}  // namespace
}  // namespace vo::app::acl
