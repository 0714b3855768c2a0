#include "commands/houdini/uninstall.hpp"

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/platform_paths.hpp"
#include "commands/houdini/privileged.hpp"
#include "commands/settings/settings_store.hpp"
#include "db/houdini.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

namespace vo::commands::houdini {

namespace fs = std::filesystem;
namespace process = foundation::process;
namespace log = foundation::log;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::houdini::uninstall";

// Long enough for someone to find their password; an abandoned dialog must
// not hold the command forever.
constexpr std::chrono::minutes kPromptLimit{10};

constexpr std::string_view kPathMissing = "Installation path does not exist";

bool uninstall_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

using privileged::path_is_within;

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

fs::path canonical_or_lexical(const fs::path& p) {
    std::error_code ec;
    auto canonical = fs::canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
}

// A protected folder that a folder to remove would take with it, or lies in.
struct ProtectedHit {
    enum class Relation { IsOrHolds, LiesInside };
    Relation relation;
    std::string folder;  // as text

    [[nodiscard]] std::string describe() const {
        return (relation == Relation::IsOrHolds ? "it is or holds the protected folder "
                                                : "it lies inside the protected folder ") +
               folder;
    }
};

// The folders an uninstall must never take with it: the root, the system's
// top-level folders, the home folder, the application's own data, the package
// store and the install roots. A folder that is one of them or holds one is
// refused; so is anything inside the application's data or the store, which
// no installation lives in.
std::optional<ProtectedHit> protected_folder_hit(const fs::path& location) {
    static constexpr std::string_view kSystemFolders[] = {
        "/",        "/bin",    "/boot",  "/dev",     "/etc",    "/home", "/lib",       "/lib32",
        "/lib64",   "/libx32", "/media", "/mnt",     "/opt",    "/proc", "/root",      "/run",
        "/sbin",    "/srv",    "/sys",   "/tmp",     "/usr",    "/var",  "/usr/local", "/Applications",
        "/Library", "/System", "/Users", "/Volumes", "/private"};
    std::vector<fs::path> holds_not;
    for (auto folder : kSystemFolders) holds_not.emplace_back(folder);
    std::vector<fs::path> inside_not;
    for (auto home : {foundation::paths::user_home_dir(), foundation::paths::account_home()}) {
        if (!home || home->empty()) continue;
        holds_not.push_back(*home);
        inside_not.push_back(*home / ".quarn");
    }
    if (auto data = foundation::paths::vostrelle_dir()) inside_not.push_back(*data);
    const auto paths = platform_paths();
    for (const auto& root : paths.install_roots) holds_not.push_back(root);
    holds_not.push_back(paths.install_target);
    holds_not.insert(holds_not.end(), inside_not.begin(), inside_not.end());

    using Relation = ProtectedHit::Relation;
    const fs::path target = canonical_or_lexical(location);
    for (const auto& folder : holds_not) {
        if (folder.empty()) continue;
        const fs::path f = canonical_or_lexical(folder);
        if (path_is_within(f, target)) return ProtectedHit{Relation::IsOrHolds, foundation::utf8::display_path(f)};
    }
    for (const auto& folder : inside_not) {
        const fs::path f = canonical_or_lexical(folder);
        if (path_is_within(target, f)) return ProtectedHit{Relation::LiesInside, foundation::utf8::display_path(f)};
    }
    return std::nullopt;
}

// One installation to remove: discovery's own bytes for it, the text it is
// shown as, and the links that discovery reached it through.
struct Target {
    fs::path location;
    std::string shown;
    std::vector<fs::path> links;
};

// Why a path is not put before the prompt.
struct Refusal {
    enum class Kind { Missing, NotAnInstallation, Ambiguous, Protected };
    Kind kind;
    std::string message;
};

// The installation that `text` names among what discovery lists: the one
// whose folder the text leads to, else the one listed under exactly this text.
// Paths reach here as text, and text cannot carry every byte of a file name:
// removal acts on discovery's bytes only, never on a folder the text alone
// would lead to. Nothing discovery lists, or more than one listing under the
// same text, is refused; so is a folder that is, holds or lies in a protected
// one, whatever a folder placed there makes discovery believe.
std::expected<Target, Refusal> recognised_installation(const std::string& text,
                                                       const std::vector<FoundInstallation>& installed) {
    std::vector<const FoundInstallation*> listed;
    for (const auto& found : installed)
        if (found.record.path == text) listed.push_back(&found);
    if (listed.size() > 1)
        return std::unexpected(Refusal{Refusal::Kind::Ambiguous, "More than one installation is listed at " + text +
                                                                     "; rename one of the folders to uninstall it"});

    const FoundInstallation* chosen = nullptr;
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(text), ec);
    if (!ec)
        for (const auto& found : installed)
            if (found.location == canonical) chosen = &found;
    if (chosen == nullptr && listed.size() == 1) chosen = listed.front();
    if (chosen == nullptr) {
        if (!uninstall_path_exists(text))
            return std::unexpected(Refusal{Refusal::Kind::Missing, std::string(kPathMissing)});
        return std::unexpected(
            Refusal{Refusal::Kind::NotAnInstallation,
                    "Not a Houdini installation: " + (ec ? text : foundation::utf8::display_path(canonical))});
    }
    if (auto hit = protected_folder_hit(chosen->location))
        return std::unexpected(
            Refusal{Refusal::Kind::Protected, "Refusing to uninstall " + chosen->record.path + ": " + hit->describe()});
    // The removal keeps a file system mounted inside the installation by its
    // device; a folder of the installation's own file system bound inside it
    // has the same device, and rm would empty it.
    if (const auto bound = privileged::same_device_mounts(chosen->location); !bound.empty()) {
        std::string at;
        for (const auto& mount : bound) at += (at.empty() ? "" : ", ") + foundation::utf8::display_path(mount.path);
        return std::unexpected(
            Refusal{Refusal::Kind::Protected, "Refusing to uninstall " + chosen->record.path +
                                                  ": a folder of its own file system is mounted inside it at " + at +
                                                  "; unmount it first"});
    }
    return Target{chosen->location, chosen->record.path, chosen->links};
}

// Sixteen lower-case hex digits nobody can guess.
std::string random_suffix() {
    std::random_device random;
    const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
    return fmt::format("{:016x}", value);
}

// The hidden name in the installation's own folder that it is moved to before
// anything of it is deleted, shortened so that the name stays a legal one.
fs::path removal_location(const fs::path& location) {
    constexpr std::size_t kNameKept = 200;
    std::string name = location.filename().native();
    if (name.size() > kNameKept) name.resize(kNameKept);
    return location.parent_path() / ("." + name + std::string(kUninstallRemainsMarker) + random_suffix());
}

// The SideFX Launcher's own uninstall of `path`, its output discarded and its
// failure ignored; none when the Launcher's installer is absent.
std::optional<std::string> launcher_uninstall(std::string_view path) {
    const fs::path launcher = platform_paths().launcher_cli;
    std::error_code ec;
    if (!fs::exists(launcher, ec)) return std::nullopt;
    const std::string c = uninstall::shell_quote(foundation::utf8::from_lossy(launcher.native()));
    return "'" + c + "' uninstall '" + uninstall::shell_quote(path) + "' >/dev/null 2>&1 || true";
}

// Runs the Launcher's uninstall where present, then moves what is left of
// the installation out of discovery's sight (a rename in its own folder, so
// nothing is copied and nothing can be half done), removes the links
// discovery reached it through (a link only while it is one), and deletes it
// where it now lies, never off the file system it lies on: a file system
// mounted inside stays where it is, under the hidden name. Interrupted after
// the Launcher, it leaves either the whole installation or hidden remains
// that the next start removes.
std::string removal_text(const Target& target, const fs::path& aside) {
    const std::string q = uninstall::shell_quote(target.location.native());
    const std::string a = uninstall::shell_quote(aside.native());
    std::string text = "mv -- '" + q + "' '" + a + "'";
    // A build that is itself a mount point cannot be moved, and mv would say
    // so naming the hidden name; the run's failure says plainly why it stays.
    if (model::host_platform() == model::project::Platform::Linux)
        text = "if mountpoint -q -- '" + q + "'; then printf \"cannot remove '%s': it is a mount point\\n\" '" + q +
               "' >&2; false; else " + text + "; fi";
    // The Launcher clears its records of a build only when handed the build
    // where it lies, never under the hidden name.
    if (auto launcher = launcher_uninstall(target.location.native()))
        text = *launcher + "; if [ -e '" + q + "' ]; then " + text + "; fi";
    for (const auto& link : target.links) {
        const std::string l = uninstall::shell_quote(link.native());
        text += " && if [ -L '" + l + "' ]; then rm -f '" + l + "'; fi";
    }
    return text + " && { " + privileged::tree_removal("'" + a + "'") + "; }";
}

// Hidden folders this process is deleting right now: the folders its
// uninstalls moved aside, and remains of earlier uninstalls that the start's
// sweep or an uninstall beside them is deleting. The sweep takes none of
// them, and no uninstall's script takes another's folder moved aside.
enum class Held { Aside, Remains };

std::mutex& under_way_mutex() {
    static std::mutex m;
    return m;
}
std::map<fs::path, Held>& under_way() {
    static std::map<fs::path, Held> paths;
    return paths;
}

// Marks hidden folders as under way until it ends.
class UnderWay {
public:
    UnderWay() = default;
    UnderWay(UnderWay&&) = default;  // the moved-from one holds nothing
    UnderWay& operator=(UnderWay&&) = delete;
    ~UnderWay() {
        std::lock_guard lock(under_way_mutex());
        for (const auto& p : held_) under_way().erase(p);
    }
    // The caller holds under_way_mutex().
    bool hold(const fs::path& p, Held kind) {
        if (!under_way().emplace(p, kind).second) return false;
        held_.push_back(p);
        return true;
    }

private:
    std::vector<fs::path> held_;
};

// The remains of earlier uninstalls directly in `folder` (folders, never a link).
void remains_in(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_uninstall_remains_name(it->path().filename().native())) continue;
        std::error_code kind;
        if (!it->is_symlink(kind) && it->is_directory(kind)) out.push_back(it->path());
    }
}

// `name` as a pattern of find's -name that matches it alone.
std::string name_pattern(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
        out += c;
    }
    return out;
}

// The shell text that deletes the remains of earlier uninstalls in `folder`
// (folders of that hidden name, never a link), but for the folders other
// uninstalls of this process moved aside and are deleting, and those that
// hold a mounted file system (left whole). find lists them
// itself and hands them to rm in batches that fit a command line, so the
// text is the same size however many there are and however long their names.
// Its output is discarded and its failure ignored.
std::string remains_removal(const fs::path& folder, const std::vector<fs::path>& skipped) {
    std::string text = privileged::tree_search("'" + uninstall::shell_quote(folder.native()) + "'") +
                       " -mindepth 1 -maxdepth 1 -type d -name '.*" + std::string(kUninstallRemainsMarker);
    for (std::size_t i = 0; i < kUninstallRemainsSuffixLength; ++i) text += "[0123456789abcdef]";
    text += "'";
    for (const auto& aside : skipped)
        text += " ! -name '" + uninstall::shell_quote(name_pattern(aside.filename().native())) + "'";
    return text + " -exec " + privileged::tree_removal("{}") + " + >/dev/null 2>&1; ";
}

// The shell text that removes `targets`, and what it holds as under way.
struct Plan {
    std::string shell_text;
    UnderWay held;
    std::vector<fs::path> asides;   // where each target is moved to
    std::vector<fs::path> remains;  // of earlier uninstalls, beside the targets
};

// One shell text for all: each installation on its own, and a failure of any
// fails the whole, not only of the last. Remains of earlier uninstalls beside
// the installations (which the start could not delete without the rights this
// text runs with) go first, in the same run; they never fail it.
Plan removal_plan(const std::vector<Target>& targets) {
    Plan plan;
    std::lock_guard lock(under_way_mutex());
    std::vector<fs::path> folders;
    for (const auto& target : targets)
        if (std::find(folders.begin(), folders.end(), target.location.parent_path()) == folders.end())
            folders.push_back(target.location.parent_path());
    std::string text;
    for (const auto& folder : folders) {
        // Held while this run deletes them: the start's sweep leaves them to it.
        std::vector<fs::path> remains;
        remains_in(folder, remains);
        if (remains.empty()) continue;
        std::vector<fs::path> skipped;
        for (const auto& [path, kind] : under_way())
            if (kind == Held::Aside && path.parent_path() == folder) skipped.push_back(path);
        for (const auto& r : remains) {
            plan.remains.push_back(r);
            // Whatever file system is mounted there, of the same device or
            // not: the folder is left whole and named in the answer.
            if (!privileged::mounts_within(r).empty()) skipped.push_back(r);
            else (void)plan.held.hold(r, Held::Remains);
        }
        text += remains_removal(folder, skipped);
    }

    std::vector<std::string> removals;
    for (const auto& target : targets) {
        fs::path aside = removal_location(target.location);
        plan.held.hold(aside, Held::Aside);
        removals.push_back(removal_text(target, aside));
        plan.asides.push_back(std::move(aside));
    }
    if (removals.size() == 1) {
        plan.shell_text = text + removals.front();
        return plan;
    }
    text += "failed=0";
    for (const auto& removal : removals) text += "; { " + removal + "; } || failed=1";
    plan.shell_text = text + "; exit $failed";
    return plan;
}

enum class Scope { One, Batch };

// What the program said on its standard error; when it said nothing (ended
// by a signal, say), how it ended. Never empty.
std::string failure_reason(const process::RunResult& result, std::string_view program) {
    std::string err = foundation::utf8::from_lossy(result.err);
    if (result.timed_out)
        return err + fmt::format("{} did not finish within {} minutes", program, kPromptLimit.count());
    if (!foundation::text::trim_ascii(err).empty()) return err;
    if (auto signal = result.status.signal())
        return fmt::format("{} was ended by signal {} ({})", program, *signal, ::strsignal(*signal));
    // A shell whose program a signal ended answers 128 plus the signal.
    const int code = result.status.code().value_or(0);
    if (code > 128 && code < 128 + NSIG)
        return fmt::format("{} ended with exit code {}: a program it ran was ended by signal {} ({})", program, code,
                           code - 128, ::strsignal(code - 128));
    return fmt::format("{} ended with {} and said nothing", program, result.status.describe());
}

std::string failure_prefix(Scope scope) {
    return scope == Scope::One ? "Failed to delete installation: " : "Failed to delete installations: ";
}

// Why a removal's run did not succeed; `ran_to_end` when its script ran
// and ended with a failure (not dismissed, not cut off, not unable to start).
struct RunFailure {
    AppError error;
    bool ran_to_end = false;
};

// Linux: the desktop's prompt only when some folder is not the user's.
std::expected<void, RunFailure> run_removal_on_linux(const std::string& shell_text, privileged::Rights rights,
                                                     Scope scope) {
    const std::string program = rights == privileged::Rights::Administrator ? "pkexec" : "sh";
    auto result = privileged::run_shell(shell_text, rights, {.time_limit = kPromptLimit});
    if (!result)
        return std::unexpected(
            RunFailure{AppError::houdini("Failed to run " + program + ": " + result.error().message())});
    if (!result->timed_out && result->status.success()) return {};
    if (rights == privileged::Rights::Administrator && !result->timed_out && privileged::prompt_dismissed(*result))
        return std::unexpected(RunFailure{AppError::houdini("Uninstall cancelled by user")});
    return std::unexpected(
        RunFailure{AppError::houdini(failure_prefix(scope) + failure_reason(*result, program)), !result->timed_out});
}

privileged::Rights rights_to_remove(const std::vector<Target>& targets) {
    for (const auto& target : targets) {
        if (privileged::removal_needs_rights(target.location)) return privileged::Rights::Administrator;
        for (const auto& link : target.links)
            if (!privileged::writable_by_user(link.parent_path())) return privileged::Rights::Administrator;
    }
    return privileged::Rights::User;
}

std::expected<void, RunFailure> run_with_administrator_rights(const std::string& shell_text, Scope scope,
                                                              const std::vector<Target>& installs) {
    if (model::host_platform() == model::project::Platform::Linux)
        return run_removal_on_linux(shell_text, rights_to_remove(installs), scope);
    process::Command cmd{.program = "osascript", .args = {"-e", uninstall::admin_script(shell_text)}};
    cmd.own_process_group = true;
    auto result = process::run(std::move(cmd), {.time_limit = kPromptLimit});
    if (!result)
        return std::unexpected(RunFailure{AppError::houdini("Failed to run osascript: " + result.error().message())});
    if (!result->timed_out && result->status.success()) return {};

    const std::string err = foundation::utf8::from_lossy(result->err);
    if (err.find("User canceled") != std::string::npos || err.find("(-128)") != std::string::npos)
        return std::unexpected(RunFailure{AppError::houdini("Uninstall cancelled by user")});
    return std::unexpected(RunFailure{AppError::houdini(failure_prefix(scope) + failure_reason(*result, "osascript")),
                                      !result->timed_out});
}

// What a removal's run left, and which of it a mounted file system explains.
struct Outcome {
    std::vector<bool> removed;       // each target gone from its path
    std::vector<std::string> kept;   // each folder left for a mount, named
    bool target_stayed = false;      // a target is still at its path, itself a mount point
    bool mount_kept_target = false;  // a mount kept some of a target, moved aside or not
    bool unexplained = false;        // something of the targets is left that no mount explains
};

Outcome outcome_of(const Plan& plan, const std::vector<Target>& targets) {
    Outcome out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const fs::path& location = targets[i].location;
        const fs::path& aside = plan.asides[i];
        const bool gone = !present(location);
        out.removed.push_back(gone);
        if (gone && !present(aside)) continue;
        // A build that is itself a mount point cannot be moved aside.
        const fs::path& left = gone ? aside : location;
        const auto mounts = privileged::mounts_within(left);
        if (gone ? mounts.empty() : !privileged::is_mount_point(location)) {
            out.unexplained = true;
            continue;
        }
        out.mount_kept_target = true;
        out.target_stayed = out.target_stayed || !gone;
        out.kept.push_back(privileged::left_in_place(left, mounts));
    }
    for (const auto& r : plan.remains) {
        if (!present(r)) continue;
        if (const auto mounts = privileged::mounts_within(r); !mounts.empty())
            out.kept.push_back(privileged::left_in_place(r, mounts));
    }
    return out;
}

// The run's answer. A build gone from its path is uninstalled (`removed`
// says which went, and their records go): what a mounted file system kept
// of it, or of earlier remains, is a warning in the log, not a failure, for
// the mount's files are meant to stay. A run that failed keeps its own
// failure unless mounts explain all it left; a build still at its path
// because it is a mount point fails the answer with the run's own failure,
// which the script words, and keeps its record.
std::expected<void, AppError> answer_of(std::expected<void, RunFailure> ran, const Plan& plan,
                                        const std::vector<Target>& targets, std::vector<bool>& removed) {
    removed.assign(targets.size(), false);
    if (!ran && !ran.error().ran_to_end) return std::unexpected(std::move(ran.error().error));
    const Outcome outcome = outcome_of(plan, targets);
    for (const auto& kept : outcome.kept) log::warn(kTarget, "{}", kept);
    // A script that failed for a reason no mount explains touches no record,
    // even of a build it had already moved aside.
    if (!ran && (outcome.unexplained || !outcome.mount_kept_target))
        return std::unexpected(std::move(ran.error().error));
    removed = outcome.removed;
    if (!ran && outcome.target_stayed) return std::unexpected(std::move(ran.error().error));
    return {};
}

const db::houdini::ManagedInstallation* managed_record_for(std::string_view path,
                                                           const std::vector<db::houdini::ManagedInstallation>& rows) {
    for (const auto& row : rows)
        if (path.find(row.version) != std::string_view::npos) return &row;
    return nullptr;
}

}  // namespace

std::expected<void, AppError> uninstall_houdini(std::string_view path_text) {
    const std::string path(path_text);
    log::info(kTarget, "Uninstalling Houdini installation at: {}", path);
    auto conn = db::open_connection();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto managed = db::houdini::list_managed_installations(*conn);
    if (!managed) return std::unexpected(std::move(managed.error()));

    auto target = recognised_installation(path, find_houdini_installations());
    if (!target) return std::unexpected(AppError::houdini(std::move(target.error().message)));
    const std::vector<Target> targets{*target};
    const Plan plan = removal_plan(targets);
    std::vector<bool> removed;
    const auto answer =
        answer_of(run_with_administrator_rights(plan.shell_text, Scope::One, targets), plan, targets, removed);
    if (!removed.front()) return answer;

    // Matched by the path as given, as the batch matches each of its paths.
    if (const auto* row = managed_record_for(path, *managed))
        if (auto deleted = db::houdini::delete_managed_installation(*conn, row->id); !deleted) return deleted;
    return answer;
}

std::expected<void, AppError> uninstall_houdini_batch(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    const auto installed = find_houdini_installations();
    // Every path is judged before the prompt: one stray path refuses the
    // batch. Paths that name nothing on disk and nothing listed are dropped.
    std::vector<Target> targets;
    std::vector<std::optional<std::size_t>> target_of;  // each path's target; none when missing
    for (const auto& p : paths) {
        auto target = recognised_installation(p, installed);
        target_of.emplace_back();
        if (!target) {
            if (target.error().kind == Refusal::Kind::Missing) continue;
            return std::unexpected(AppError::houdini(std::move(target.error().message)));
        }
        // Named twice (say, through its link and by its own path): moved aside once.
        const auto before = std::find_if(targets.begin(), targets.end(),
                                         [&](const Target& t) { return t.location == target->location; });
        target_of.back() = static_cast<std::size_t>(before - targets.begin());
        if (before == targets.end()) targets.push_back(std::move(*target));
    }
    if (targets.empty()) return {};
    log::info(kTarget, "Batch uninstalling {} Houdini installations", targets.size());
    const Plan plan = removal_plan(targets);
    std::vector<bool> removed;
    const auto answer =
        answer_of(run_with_administrator_rights(plan.shell_text, Scope::Batch, targets), plan, targets, removed);
    if (std::none_of(removed.begin(), removed.end(), [](bool gone) { return gone; })) return answer;

    auto conn = db::open_connection();
    if (!conn) return answer;
    auto managed = db::houdini::list_managed_installations(*conn);
    if (!managed) return answer;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& p = paths[i];
        // A build still at its path keeps its record.
        if (target_of[i] && !removed[*target_of[i]]) continue;
        const auto* row = managed_record_for(p, *managed);
        if (row == nullptr) continue;
        if (auto deleted = db::houdini::delete_managed_installation(*conn, row->id); !deleted)
            log::warn(kTarget, "Failed to remove managed installation record {}: {}", row->id, deleted.error().message);
    }
    return answer;
}

std::vector<fs::path> find_uninstall_remains() {
    // Where a build can lie: the fixed roots, the install target and the
    // search paths, and the folder holding a search path that names a build
    // itself; on macOS also the version folders inside the roots and search
    // paths, which hold the bundles.
    const auto paths = platform_paths();
    const bool macos = model::host_platform() == model::project::Platform::Macos;
    std::vector<fs::path> scanned = paths.install_roots;
    std::vector<fs::path> folders;
    if (!macos) folders.push_back(paths.install_target);  // on macOS the disk's root
    for (const auto& text : settings::houdini_search_paths()) {
        fs::path dir(text);
        while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
        if (dir.has_parent_path()) folders.push_back(dir.parent_path());
        scanned.push_back(std::move(dir));
    }
    folders.insert(folders.end(), scanned.begin(), scanned.end());
    if (macos)
        for (const auto& dir : scanned) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
                if (std::error_code kind; it->is_directory(kind) && !it->is_symlink(kind))
                    folders.push_back(it->path());
        }

    std::set<fs::path> seen;
    std::vector<fs::path> remains;
    for (const auto& folder : folders)
        if (!folder.empty() && seen.insert(folder).second) remains_in(folder, remains);
    return remains;
}

void remove_uninstall_remains(const std::vector<fs::path>& remains) {
    UnderWay held;
    std::vector<fs::path> ours;
    {
        std::lock_guard lock(under_way_mutex());
        for (const auto& path : remains)
            if (held.hold(path, Held::Remains)) ours.push_back(path);
    }
    std::size_t removed = 0;
    for (const auto& path : ours) {
        // Never through a link: a folder swapped for one mid-way loses only the link.
        if (const auto gone = foundation::remove_tree(path)) {
            log::warn(kTarget, "Could not remove {}, left by an uninstall that was cut short: {}",
                      foundation::utf8::display_path(path), gone.message());
            continue;
        }
        ++removed;
    }
    if (removed > 0) log::info(kTarget, "Removed {} leftover(s) of interrupted Houdini uninstalls", removed);
}

}  // namespace vo::commands::houdini

namespace vo::commands::houdini::uninstall {

std::string shell_quote(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

std::string posix_uninstall_snippet(std::string_view path) {
    const std::string q = shell_quote(path);
    auto launcher = launcher_uninstall(path);
    if (!launcher) return "rm -rf '" + q + "'";
    return *launcher + "; if [ -e '" + q + "' ]; then rm -rf '" + q + "'; fi";
}

std::string admin_script(std::string_view shell_text) {
    std::string escaped;
    for (char c : shell_text) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

}  // namespace vo::commands::houdini::uninstall
