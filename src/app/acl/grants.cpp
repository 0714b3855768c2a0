/*
 * Expands named permissions into per-command grants and answers, for each call, whether the
 * calling page holds one. Resolution walks the manifest table recursively into a temporary
 * Resolution, and resolve_into then copies that into the record, attaching the capability's
 * windows to every key. RuntimeAuthority keeps the finished record and only reads it afterwards. A
 * check looks at denials before allowances and refuses when neither matches.
 */
#include "app/acl/grants.hpp"

#include <fmt/format.h>

#include <fnmatch.h>

#include <algorithm>

namespace vo::app::acl {

namespace {

// What resolving a capability's permissions yields before it is laid out per key.
struct Resolution {
    // Being sets, these collapse duplicates: a command reached through two permission sets still
    // yields one grant per capability.
    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::map<std::string, ResolvedScope> scopes;
};

// Sets may name sets; the tables nest two deep, so a deeper chain is a loop.
constexpr int kMaxNesting = 8;

// Declared ahead because resolve_name and resolve_set call each other.
void resolve_name(const ManifestTable& table, const std::string& manifest, const std::string& identifier,
                  Resolution& out, int depth);

void resolve_set(const ManifestTable& table, const std::string& manifest, const PermissionSet& set, Resolution& out,
                 int depth) {
    for (const auto& entry : set.permissions) {
        // A qualified entry switches to the manifest it names, while a plain one is looked up in
        // the manifest that holds the set.
        if (auto q = split_qualified(entry)) resolve_name(table, q->manifest, q->identifier, out, depth + 1);
        else resolve_name(table, manifest, entry, out, depth + 1);
    }
}

void resolve_permission(const std::string& manifest, const Permission& p, Resolution& out) {
    for (const auto& c : p.commands_allow) out.allowed.insert(command_key(manifest, c));
    for (const auto& c : p.commands_deny) out.denied.insert(command_key(manifest, c));
    if (!p.commands_allow.empty() || !p.commands_deny.empty()) return;
    // A permission naming no command widens its plug-in's global scope.
    auto& scope = out.scopes[std::string(plugin_name(manifest))];
    // The scope entry exists by now even if both lists are absent, so global_scope later returns
    // an empty scope for this plug-in and not null.
    if (p.scope_allow) scope.allow.insert(scope.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
    if (p.scope_deny) scope.deny.insert(scope.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
}

void resolve_name(const ManifestTable& table, const std::string& manifest, const std::string& identifier,
                  Resolution& out, int depth) {
    // Names in a capability start at depth 0 and each set adds one, so depth 8 is still resolved
    // and depth 9 is dropped silently. This is what ends a set that contains itself.
    if (depth > kMaxNesting) return;
    auto m = table.find(manifest);
    if (m == table.end()) return;
    // The word "default" is reserved for the manifest's default set; for other names a set takes
    // precedence over a permission of the same name.
    if (identifier == "default") {
        if (m->second.default_set) resolve_set(table, manifest, *m->second.default_set, out, depth);
    } else if (auto s = m->second.permission_sets.find(identifier); s != m->second.permission_sets.end()) {
        resolve_set(table, manifest, s->second, out, depth);
    } else if (auto p = m->second.permissions.find(identifier); p != m->second.permissions.end()) {
        resolve_permission(manifest, p->second, out);
    }
}

bool glob_matches(const std::string& pattern, std::string_view text) {
    return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

bool matches(const ResolvedCommand& grant, const Caller& caller) {
    // Grant and caller must agree on being local or remote; this also guarantees that both URLs
    // exist when the next line reads them.
    if (grant.remote_url.has_value() != caller.remote_url.has_value()) return false;
    if (grant.remote_url && !glob_matches(*grant.remote_url, *caller.remote_url)) return false;
    auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_matches(p, label); });
    };
    // Either label is enough, and an empty pattern list matches nothing. With windows {"cropper",
    // "main"} and no webviews, a caller in window "main" passes and one in "logs" does not.
    return any(grant.webviews, caller.webview) || any(grant.windows, caller.window);
}

bool any_matches(const std::map<std::string, std::vector<ResolvedCommand>>& grants, std::string_view key,
                 const Caller& caller) {
    auto it = grants.find(std::string(key));
    // A key without grants counts as no match, which means not denied in one table and not allowed
    // in the other.
    if (it == grants.end()) return false;
    return std::ranges::any_of(it->second, [&](const ResolvedCommand& g) { return matches(g, caller); });
}

}  // namespace

void resolve_into(const ManifestTable& table, const Capability& capability, ResolvedRecord& record) {
    Resolution r;
    // An unqualified name is skipped here, since at this level there is no surrounding manifest to
    // look it up in.
    for (const auto& name : capability.permissions)
        if (auto q = split_qualified(name)) resolve_name(table, q->manifest, q->identifier, r, 0);
    std::vector<std::string> windows = capability.windows;
    std::ranges::sort(windows);
    // The absent URL limits these grants to the application's own pages; a caller with a remote
    // URL cannot match them.
    const ResolvedCommand grant{std::nullopt, windows, {}, std::nullopt};
    // Grants are appended, so resolving several capabilities into one record adds up their
    // windows.
    for (const auto& key : r.allowed) record.allowed[key].push_back(grant);
    for (const auto& key : r.denied) record.denied[key].push_back(grant);
    for (auto& [plugin, scope] : r.scopes) {
        auto& into = record.global_scopes[plugin];
        into.allow.insert(into.allow.end(), scope.allow.begin(), scope.allow.end());
        into.deny.insert(into.deny.end(), scope.deny.begin(), scope.deny.end());
    }
}

Capability main_capability() {
    // Not "log:default": the UI writes its log lines through the backend.
    return Capability{{"main", "cropper"},
                      {"core:default", "autostart:default", "deep-link:default", "dialog:default", "opener:default",
                       "process:default", "updater:default", "window-state:default"}};
}

ResolvedRecord build_resolved_record(const ManifestTable& table) {
    // The logs window is granted no plug-in command: its page reads through
    // application commands, and events reach every page without the event
    // plug-in's listening commands.
    ResolvedRecord record;
    resolve_into(table, main_capability(), record);
    record.own_command_check = false;
    return record;
}

std::string not_allowed(std::string_view key) { return fmt::format("Command {} not allowed", key); }

RuntimeAuthority::RuntimeAuthority(ManifestTable manifests, ResolvedRecord record)
    : manifests_(std::move(manifests)), record_(std::move(record)) {}

RuntimeAuthority RuntimeAuthority::build() {
    ManifestTable table = build_manifest_table();
    // The record must be built before the table is moved into the authority below.
    ResolvedRecord record = build_resolved_record(table);
    return RuntimeAuthority(std::move(table), std::move(record));
}

std::optional<std::string> RuntimeAuthority::check(std::string_view key, const Caller& caller) const {
    // The application's own pages call its commands in every window.
    if (!key.starts_with("plugin:") && !caller.remote_url && !record_.own_command_check) return std::nullopt;
    // Denials come first, so a key that is both denied and allowed for this caller is refused.
    if (any_matches(record_.denied, key, caller)) return not_allowed(key);
    if (any_matches(record_.allowed, key, caller)) return std::nullopt;
    // An unknown key ends here too. A "plugin:" call from the "logs" window gets this refusal,
    // because the built grants cover only "main" and "cropper".
    return not_allowed(key);
}

const ResolvedScope* RuntimeAuthority::global_scope(std::string_view plugin) const {
    auto it = record_.global_scopes.find(std::string(plugin));
    // The pointer refers into this object's record, so it must not be used after the authority is
    // gone.
    return it == record_.global_scopes.end() ? nullptr : &it->second;
}

}  // namespace vo::app::acl
