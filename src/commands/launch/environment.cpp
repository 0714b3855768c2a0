/*
 * Provides the steps that fill in a launch's environment and pick its Houdini, plus the rewriting
 * of the "in use" package error. The functions that add variables never overwrite one that is
 * present, so the order in which a caller applies them decides which value wins. Helpers that
 * depend on the database or on package declarations fall back to a partial or unchanged result
 * when these cannot be read, so that such a failure does not stop a launch. Choosing the
 * installation is the step that can refuse.
 */
#include "commands/launch/environment.hpp"

#include "api/credentials.hpp"
#include "commands/houdini/version.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/db.hpp"
#include "db/package_links.hpp"
#include "db/project_target.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/package/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <variant>

namespace vo::commands::launch {

namespace log = foundation::log;
using model::AppError;
using model::ErrorCode;

namespace {

constexpr std::string_view kEnvTarget = "vostrelle_desktop_lib::launch::env";

// try_emplace leaves an existing entry alone: a project that sets HOUDINI_OCL_DEVICETYPE to "CPU"
// keeps "CPU" when the default "GPU" is offered later.
void insert_if_absent(EnvMap& env, std::string_view name, std::string value) {
    env.try_emplace(std::string(name), std::move(value));
}

// "acme/rig" gives "rig", and a name without a slash comes back whole. The result is a view into
// the argument and must not outlive it.
std::string_view last_segment(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The spec between the last "Package " and " is in use by another process".
std::optional<std::string_view> in_use_spec(std::string_view message) {
    constexpr std::string_view kTail = " is in use by another process";
    constexpr std::string_view kHead = "Package ";
    const auto tail = message.find(kTail);
    if (tail == std::string_view::npos) return std::nullopt;
    const auto head = message.substr(0, tail).rfind(kHead);
    if (head == std::string_view::npos) return std::nullopt;
    return foundation::text::trim_unicode(message.substr(head + kHead.size(), tail - head - kHead.size()));
}

// Prefers the name given to the session, then the project's name, then the session id. It
// dereferences project_id without a test, so the caller must pass only sessions that have one.
std::string candidate_label(db::Connection& conn, const session::Session& s) {
    if (s.custom_name) return *s.custom_name;
    if (auto target = db::project_target::resolve_project_target(conn, *s.project_id)) {
        return std::visit([](const auto& p) { return p.name; }, *target);
    }
    return s.session_id;
}

}  // namespace

void retain_unowned_env_vars(EnvMap& vars, const std::set<std::string>& owned) {
    std::erase_if(vars, [&](const auto& entry) { return owned.contains(entry.first); });
}

EnvMap filter_package_owned_env_vars(EnvMap vars, std::string_view project_id, const db::Project& project,
                                     bool packages_dir_exists, const DeclaredEnvKeys& declared) {
    // An empty `declared` is handled here because calling an empty std::function throws.
    if (!packages_dir_exists || vars.empty() || !declared) return vars;
    auto keys = declared(project_id, project.effective_package_ids());
    if (!keys) {
        log::warn(kEnvTarget,
                  "Launch: could not resolve package [runtime] keys for env-var dedup ({}) — applying all project "
                  "env vars in the process env",
                  keys.error().message);
        // Keeping all the variables may set one both here and in a package file; dropping them on
        // a guess could lose a value altogether.
        return vars;
    }
    // Counted before the erase so the log can tell how many went: five variables before and three
    // after means two were left to the packages.
    const auto before = vars.size();
    retain_unowned_env_vars(vars, std::set<std::string>(keys->begin(), keys->end()));
    if (const auto removed = before - vars.size(); removed > 0) {
        log::debug(kEnvTarget,
                   "Launch: {} project env var(s) deferred to package.json (package-declared [runtime] keys)", removed);
    }
    return vars;
}

void apply_remote_session_compat(EnvMap& env) {
    insert_if_absent(env, "HOUDINI_OCL_DEVICETYPE", "GPU");
    insert_if_absent(env, "HOUDINI_USE_HFS_OCL", "0");
}

void try_apply_remote_session_compat(EnvMap& env) {
    if (settings::read_bool_setting(settings::kRemoteSessionCompat, true)) apply_remote_session_compat(env);
}

// Adds the project's variables first and the user's last, so a launch without a signed-in user
// still gets everything that describes the project.
void apply_vo_context_vars(EnvMap& env, const db::Project& project, const std::filesystem::path& project_dir,
                           ProjectScope scope, bool dev_launch) {
    insert_if_absent(env, "VO_DEBUG", dev_launch ? "1" : "0");
    insert_if_absent(env, "VO_PROJECT_NAME", project.name);
    insert_if_absent(env, "VO_PROJECT_DIR", foundation::utf8::from_lossy(project_dir.native()));
    insert_if_absent(env, "VO_HOUDINI_VERSION", project.houdini_version);
    insert_if_absent(env, "VO_PROJECT_SCOPE", std::string(to_string(scope)));
    if (project.organization_slug) insert_if_absent(env, "VO_ORGANIZATION_SLUG", *project.organization_slug);
    auto credentials = api::require_credentials();
    if (!credentials) return;
    const auto& user = credentials->user;
    insert_if_absent(env, "VO_USER_EMAIL", user.email);
    // Without a username the part of the email before the '@' is used. If there is no '@', find
    // returns npos and substr keeps the whole text. An empty name leaves VO_USER_NAME unset.
    std::string name = user.username ? *user.username : user.email.substr(0, user.email.find('@'));
    if (!name.empty()) insert_if_absent(env, "VO_USER_NAME", std::move(name));
}

// The explicit path is returned before `installs` is looked at, so it works even for a Houdini
// that discovery did not list.
std::expected<std::string, AppError> resolve_install_path(const std::vector<houdini::HoudiniInstallation>& installs,
                                                          const db::Project& project) {
    if (project.houdini_path) {
        log::debug(kEnvTarget, "Using explicit houdini_path: {}", *project.houdini_path);
        return *project.houdini_path;
    }
    if (const auto* match = houdini::version::find_matching_installation(installs, project.houdini_version)) {
        log::debug(kEnvTarget, "Matched installation: {} at {}", match->version, match->path);
        return match->path;
    }
    return std::unexpected(
        AppError(ErrorCode::HoudiniError,
                 fmt::format("No Houdini installation found for version {}. Please install it from Settings > Houdini.",
                             project.houdini_version)));
}

// Collects the linked folders from two tables, then reads each folder's quarn.toml to form the
// key. The version is thus the one on disk now, not one remembered in the database. A folder whose
// manifest cannot be read is left out and the rest still count.
session::packages::DevWorkspaces dev_workspace_paths(std::string_view project_id) {
    session::packages::DevWorkspaces map;
    auto conn = db::open_connection();
    if (!conn) {
        log::warn(kEnvTarget, "Cannot open DB for dev workspace map ({}): {}", project_id, conn.error().message);
        return map;
    }
    std::vector<std::string> folders;
    // Dev folders must be added before local ones: the map below keeps the last entry for a key,
    // which is how a local package wins. If either listing fails, the other still contributes.
    if (auto dev = db::dev_packages::db_list_dev_packages(*conn, project_id)) {
        for (auto& row : *dev) folders.push_back(std::move(row.path));
    }
    if (auto local = db::local_packages::db_list_local_packages(*conn, project_id)) {
        for (auto& row : *local) folders.push_back(std::move(row.path));
    }
    for (const auto& folder : folders) {
        auto manifest = ::quarn::package::PackageManifest::from_path(std::filesystem::path(folder) / "quarn.toml");
        if (!manifest) {
            log::debug(kEnvTarget, "dev workspace map: skipping '{}' ({})", folder, manifest.error().message());
            continue;
        }
        std::error_code ec;
        auto canonical = std::filesystem::canonical(folder, ec);
        map.insert_or_assign(fmt::format("{}@{}", manifest->package.slug(), manifest->package.version),
                             ec ? std::filesystem::path(folder) : canonical);
    }
    return map;
}

// Compares only the part after the last slash, so "acme/rig" and "rig" count as the same package.
// A match is a likely holder and not proof of one, since the owner's part of the name is ignored.
std::vector<HolderMatch> resolve_dev_package_holders(const std::vector<HolderCandidate>& candidates,
                                                     std::string_view package_name) {
    const auto slug = last_segment(package_name);
    std::vector<HolderMatch> matches;
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        // A session is marked as seen only once it matches, so a second entry for the same session
        // can still match when the first did not.
        if (c.dead || seen.contains(c.session_id)) continue;
        const bool holds = std::ranges::any_of(c.dev_package_names,
                                               [&](const std::string& name) { return last_segment(name) == slug; });
        if (!holds) continue;
        seen.insert(c.session_id);
        matches.push_back(HolderMatch{c.session_id, c.label, c.pid});
    }
    // Sorting makes the message independent of the order in which the sessions were listed; the
    // session id decides between equal or absent pids.
    std::ranges::sort(matches, [](const HolderMatch& a, const HolderMatch& b) {
        return std::tie(a.pid, a.session_id) < std::tie(b.pid, b.session_id);  // nullopt sorts first
    });
    return matches;
}

// Parses the package out of the message, gathers sessions whose project has dev packages, and
// rewrites the error if a live one matches. Each step that finds nothing returns the error as
// received, so callers can pass any error through without checking its kind first.
AppError enrich_package_in_use(const session::SessionRegistry* registry, AppError error) {
    const auto spec = in_use_spec(error.message);
    if (!spec) return error;
    const auto at = spec->rfind('@');
    if (at == std::string_view::npos) return error;
    // Both are views into error.message, so `error` must not be moved or changed until the new
    // message has been formatted.
    const auto name = spec->substr(0, at), version = spec->substr(at + 1);
    if (name.empty() || version.empty() || registry == nullptr) return error;

    const auto sessions = registry->list();
    auto conn = db::open_connection();
    if (!conn) return error;
    std::vector<HolderCandidate> candidates;
    for (const auto& s : sessions) {
        if (!s.project_id) continue;
        // Asks what is linked to the session's project now; the session itself is not asked what
        // it loaded. A failed or empty listing skips just this session.
        auto dev = db::dev_packages::db_list_dev_packages(*conn, *s.project_id);
        if (!dev || dev->empty()) continue;
        // Ended sessions are still added, marked dead; resolve_dev_package_holders leaves them
        // out.
        HolderCandidate c{s.session_id,
                          candidate_label(*conn, s),
                          {},
                          s.pid,
                          s.state == session::SessionState::Exited || s.state == session::SessionState::Crashed};
        for (auto& row : *dev) c.dev_package_names.push_back(std::move(row.name));
        candidates.push_back(std::move(c));
    }
    const auto matches = resolve_dev_package_holders(candidates, name);
    if (matches.empty()) return error;
    std::string labels;
    for (const auto& m : matches) {
        if (!labels.empty()) labels += ", ";
        // Two holders read as "Lighting (pid 4121), Layout", the second having no known pid.
        labels += m.pid ? fmt::format("{} (pid {})", m.label, *m.pid) : m.label;
    }
    // The new error carries PackageError whatever code the original had.
    return AppError(ErrorCode::PackageError,
                    fmt::format("{}@{} is in use by a running Houdini session: {}. Stop that session from the Sessions "
                                "tab (or quit that Houdini) and relaunch — otherwise it keeps the previous build's "
                                "files locked.",
                                name, version, labels));
}

}  // namespace vo::commands::launch
