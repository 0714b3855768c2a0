#include "commands/houdini/uninstall.hpp"

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/platform_paths.hpp"
#include "commands/houdini/privileged.hpp"
#include "db/houdini.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/text/utf8.hpp"
#include "model/host_platform.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace vo::commands::houdini {

namespace fs = std::filesystem;
namespace process = foundation::process;
namespace log = foundation::log;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::houdini::uninstall";

// Long enough for someone to find their password; an abandoned dialog must
// not hold the command forever.
constexpr std::chrono::minutes kPromptLimit{10};

bool uninstall_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// "/", the home folder and the fixed roots are never an installation to
// remove, whatever a folder placed there makes discovery believe.
bool is_protected_folder(const fs::path& canonical) {
    std::vector<fs::path> folders{"/"};
    if (const char* home = std::getenv("HOME"); home && *home) folders.emplace_back(home);
    for (const auto& root : platform_paths().install_roots) folders.push_back(root);
    for (const auto& folder : folders) {
        std::error_code ec;
        if (fs::equivalent(folder, canonical, ec) && !ec) return true;
    }
    return false;
}

// The bundle path as discovery lists it, or the refusal. Only what discovery
// recognises may reach "rm -rf" with administrator rights: a stray path such
// as "/" or a home folder must never be removed.
std::expected<std::string, AppError> recognised_installation(const std::string& path,
                                                             const std::vector<HoudiniInstallation>& installed) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(path), ec);
    const std::string shown = ec ? path : foundation::utf8::from_lossy(canonical.native());
    if (!ec && !is_protected_folder(canonical))
        for (const auto& install : installed)
            if (install.path == shown) return shown;
    return std::unexpected(AppError::houdini("Not a Houdini installation: " + shown));
}

enum class Scope { One, Batch };

std::string failure_prefix(Scope scope) {
    return scope == Scope::One ? "Failed to delete installation: " : "Failed to delete installations: ";
}

// Linux: the desktop's prompt only when some folder is not the user's.
std::expected<void, AppError> run_removal_on_linux(const std::string& shell_text, privileged::Rights rights,
                                                   Scope scope) {
    const std::string program = rights == privileged::Rights::Administrator ? "pkexec" : "sh";
    auto result = privileged::run_shell(shell_text, rights, {.time_limit = kPromptLimit});
    if (!result)
        return std::unexpected(AppError::houdini("Failed to run " + program + ": " + result.error().message()));
    if (!result->timed_out && result->status.success()) return {};
    if (rights == privileged::Rights::Administrator && !result->timed_out && privileged::prompt_dismissed(*result))
        return std::unexpected(AppError::houdini("Uninstall cancelled by user"));
    std::string err = foundation::utf8::from_lossy(result->err);
    if (result->timed_out) err += fmt::format("{} did not finish within {} minutes", program, kPromptLimit.count());
    return std::unexpected(AppError::houdini(failure_prefix(scope) + err));
}

privileged::Rights rights_to_remove(const std::vector<std::string>& installs) {
    for (const auto& install : installs)
        if (privileged::removal_needs_rights(install)) return privileged::Rights::Administrator;
    return privileged::Rights::User;
}

std::expected<void, AppError> run_with_administrator_rights(const std::string& shell_text, Scope scope,
                                                            const std::vector<std::string>& installs) {
    if (model::host_platform() == model::project::Platform::Linux)
        return run_removal_on_linux(shell_text, rights_to_remove(installs), scope);
    process::Command cmd{.program = "osascript", .args = {"-e", uninstall::admin_script(shell_text)}};
    cmd.own_process_group = true;
    auto result = process::run(std::move(cmd), {.time_limit = kPromptLimit});
    if (!result) return std::unexpected(AppError::houdini("Failed to run osascript: " + result.error().message()));
    if (!result->timed_out && result->status.success()) return {};

    std::string err = foundation::utf8::from_lossy(result->err);
    if (err.find("User canceled") != std::string::npos || err.find("(-128)") != std::string::npos)
        return std::unexpected(AppError::houdini("Uninstall cancelled by user"));
    if (result->timed_out) err += fmt::format("osascript did not finish within {} minutes", kPromptLimit.count());
    return std::unexpected(AppError::houdini(failure_prefix(scope) + err));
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
    if (!uninstall_path_exists(path)) return std::unexpected(AppError::houdini("Installation path does not exist"));

    auto installed = discover_houdini_installations();
    if (!installed) return std::unexpected(std::move(installed.error()));
    auto bundle = recognised_installation(path, *installed);
    if (!bundle) return std::unexpected(std::move(bundle.error()));

    if (auto done = run_with_administrator_rights(uninstall::posix_uninstall_snippet(*bundle), Scope::One, {*bundle});
        !done)
        return done;

    // The installation's own path: named through a link ("/opt/hfs20.5"),
    // the given path need not hold the build's full version.
    if (const auto* row = managed_record_for(*bundle, *managed))
        if (auto deleted = db::houdini::delete_managed_installation(*conn, row->id); !deleted) return deleted;
    return {};
}

std::expected<void, AppError> uninstall_houdini_batch(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const auto& p : paths)
        if (uninstall_path_exists(p)) kept.push_back(p);
    if (kept.empty()) return {};

    // Every path is judged before the prompt: one stray path refuses the batch.
    auto installed = discover_houdini_installations();
    if (!installed) return std::unexpected(std::move(installed.error()));
    std::string shell_text;
    std::vector<std::string> bundles;
    for (const auto& p : kept) {
        auto bundle = recognised_installation(p, *installed);
        if (!bundle) return std::unexpected(std::move(bundle.error()));
        if (!shell_text.empty()) shell_text += "; ";
        shell_text += uninstall::posix_uninstall_snippet(*bundle);
        bundles.push_back(std::move(*bundle));
    }
    log::info(kTarget, "Batch uninstalling {} Houdini installations", kept.size());
    if (auto done = run_with_administrator_rights(shell_text, Scope::Batch, bundles); !done) return done;

    auto conn = db::open_connection();
    if (!conn) return {};
    auto managed = db::houdini::list_managed_installations(*conn);
    if (!managed) return {};
    for (const auto& p : paths) {
        const auto* row = managed_record_for(p, *managed);
        if (row == nullptr) continue;
        if (auto deleted = db::houdini::delete_managed_installation(*conn, row->id); !deleted)
            log::warn(kTarget, "Failed to remove managed installation record {}: {}", row->id, deleted.error().message);
    }
    return {};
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
    const fs::path launcher = platform_paths().launcher_cli;
    std::error_code ec;
    if (!fs::exists(launcher, ec)) return "rm -rf '" + q + "'";
    const std::string c = shell_quote(foundation::utf8::from_lossy(launcher.native()));
    return "'" + c + "' uninstall '" + q + "' >/dev/null 2>&1 || true; if [ -e '" + q + "' ]; then rm -rf '" + q +
           "'; fi";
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
