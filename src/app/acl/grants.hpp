#pragma once
// Which window may call which command: the plug-in grants resolved from the
// manifests' default sets, and the access check every call of the UI goes
// through. The application's own pages call its own commands in every window.

#include "app/acl/manifests.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vo::app::acl {

// One grant of one command key: to the application's own pages in the windows
// whose labels match `windows` (glob patterns).
struct ResolvedCommand {
    // Nothing: the application's own pages; otherwise a URL pattern a remote
    // page must match.
    std::optional<std::string> remote_url;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope_id;

    bool operator==(const ResolvedCommand&) const = default;
};

struct ResolvedScope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;

    bool operator==(const ResolvedScope&) const = default;
};

struct ResolvedRecord {
    // Command key to its grants, in byte order of the keys.
    std::map<std::string, std::vector<ResolvedCommand>> allowed;
    std::map<std::string, std::vector<ResolvedCommand>> denied;
    std::map<std::uint64_t, ResolvedScope> command_scopes;
    // Plug-in name to the scope every command of that plug-in reads.
    std::map<std::string, ResolvedScope> global_scopes;
    // When false, application commands (keys without "plugin:") called from
    // the application's own pages skip the check and go through in every
    // window; from any other page they are checked, and refused, since no
    // grant names one.
    bool own_command_check = false;
};

// A set of permissions granted to some windows.
struct Capability {
    std::vector<std::string> windows;
    // Qualified names: "core:default", "core:event:allow-listen".
    std::vector<std::string> permissions;
};

// Adds what `capability` grants to `record` by resolving its permissions
// against `table`; a name that names nothing is skipped.
void resolve_into(const ManifestTable& table, const Capability& capability, ResolvedRecord& record);

// The plug-in grants of the application's pages: the default sets of "core"
// and of the other plug-ins (not "log") for "main" and "cropper"; none for
// "logs".
[[nodiscard]] ResolvedRecord build_resolved_record(const ManifestTable& table);

// The capability that grants "main" and "cropper" their plug-in commands.
[[nodiscard]] Capability main_capability();

// Where the calling page came from.
struct Caller {
    std::string_view window;
    std::string_view webview;
    // Nothing for the application's own pages; the page's URL otherwise.
    std::optional<std::string_view> remote_url;
};

// Decides each call of the UI; read-only after construction, so any thread
// may ask.
class RuntimeAuthority {
public:
    RuntimeAuthority(ManifestTable manifests, ResolvedRecord record);

    // Nothing when `key` may be called by `caller`; the refusal naming the key
    // otherwise.
    [[nodiscard]] std::optional<std::string> check(std::string_view key, const Caller& caller) const;

    // The scope a plug-in's commands read, if it has one.
    [[nodiscard]] const ResolvedScope* global_scope(std::string_view plugin) const;

    [[nodiscard]] const ResolvedRecord& record() const { return record_; }

    // The application's own authority: the manifests and their resolved grants.
    [[nodiscard]] static RuntimeAuthority build();

private:
    ManifestTable manifests_;
    ResolvedRecord record_;
};

// The refusal the UI gets for a call outside its window's grants.
[[nodiscard]] std::string not_allowed(std::string_view key);

}  // namespace vo::app::acl
