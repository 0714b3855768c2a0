/*
 * Keeps a Claude Code plugin for the desktop app in step with the app's setting. reconcile() finds
 * the running program, then either removes the plugin or installs it: token file, plugin files,
 * marketplace manifest, registration, and last the switch in the user's settings.json. The app's
 * own files live under its own folder and are written afresh on each install, whereas
 * settings.json belongs to the user and is edited one key at a time. Failures end in the log, so
 * the caller of reconcile() gets no result.
 */
#include "commands/diagnostics/claude_mcp.hpp"

#include "commands/launch/claude_plugins.hpp"
#include "commands/settings/settings_store.hpp"
#include "foundation/build_info.hpp"
#include "foundation/io/app_dirs.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/remove_tree.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>

namespace vo::commands::claude_mcp {

namespace fs = std::filesystem;
namespace log = foundation::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::commands::claude_mcp";
constexpr std::string_view kOwner = "Vostrelle";

AppError fs_error(std::string message) { return AppError(model::ErrorCode::FilesystemError, std::move(message)); }
AppError internal(std::string message) { return AppError(model::ErrorCode::InternalError, std::move(message)); }

// The app's own folder, not the user's home; code that needs "~/.claude" asks user_home_dir()
// instead.
std::expected<fs::path, AppError> home_dir() {
    auto dir = foundation::paths::vostrelle_dir();
    if (!dir) return std::unexpected(fs_error(dir.error().message()));
    return *dir;
}

// The whole file, replaced in one step (a link or a FIFO another program put
// at the name goes, never written through or waited on); the error is the
// system's text. Claude Code reads these folders at any moment and may keep
// files of its own there: no name but this write's own temporary is removed.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
    if (auto written = foundation::atomic_file::replace_file(path, text); !written)
        return std::unexpected(written.error().code.message());
    return {};
}

// Serialises `doc` (sorted keys, two-space indent, no final line end) and
// writes it; `what` names the file in the two error texts.
std::expected<void, AppError> write_manifest(const fs::path& path, const json& doc, std::string_view what) {
    std::string text;
    try {
        text = doc.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(internal(fmt::format("serialize {}: {}", what, e.what())));
    }
    if (auto r = write_whole(path, text); !r)
        return std::unexpected(fs_error(fmt::format("Failed to write {}: {}", what, r.error())));
    return {};
}

// Links are followed, and any error, such as a missing path, counts as no. The execute permission
// is not looked at.
bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Best effort: results are dropped so that one failing step does not keep the others from running.
// This runs on every reconcile while the setting is off, so finding nothing to remove is an
// ordinary case.
void remove_plugin() {
    (void)claude_plugins::unregister_with_claude(kPluginName);
    (void)set_enabled_plugin(false);
    std::error_code ec;
    // Each name goes whatever stands there, a link that leads nowhere included.
    if (auto root = marketplace_root()) (void)foundation::remove_tree(*root);
    if (auto token = token_file()) fs::remove(*token, ec);
    log::info(kTarget, "claude-mcp: removed the vostrelle-desktop Claude Code plugin");
}

// The order matters: the plugin's config names the token file, registration is given the
// marketplace folder, and enabling comes last so that settings.json does not switch on a plugin
// whose files could not be written. A failure stops here and leaves the earlier steps in place;
// the next reconcile runs them all again.
std::expected<void, AppError> install_plugin(const fs::path& mcp_executable) {
    if (auto r = sync_token_file(); !r) return r;
    auto token = token_file();
    if (!token) return std::unexpected(std::move(token.error()));
    if (auto r = write_plugin_files(mcp_executable, *token); !r) return r;
    if (auto r = write_marketplace_manifest(); !r) return r;
    auto root = marketplace_root();
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto r = claude_plugins::register_with_claude(kPluginName, *root); !r) return r;
    return set_enabled_plugin(true);
}

}  // namespace

std::expected<fs::path, AppError> marketplace_root() {
    auto home = home_dir();
    if (!home) return home;
    return *home / "claude-desktop";
}

// Lies directly inside the marketplace folder under the plugin's name; the "source" in
// marketplace.json relies on that.
std::expected<fs::path, AppError> plugin_dir() {
    auto root = marketplace_root();
    if (!root) return root;
    return *root / kPluginName;
}

std::expected<fs::path, AppError> token_file() {
    auto home = home_dir();
    if (!home) return home;
    return *home / "remote-api-token";
}

// Copies the current remote API token from the settings to the file the plugin's server is pointed
// at. The file is a copy only, so a changed token has to be synced again before that server can
// read it.
std::expected<void, AppError> sync_token_file() {
    auto token = settings::remote_api_token();
    if (!token) return std::unexpected(std::move(token.error()));
    auto path = token_file();
    if (!path) return std::unexpected(std::move(path.error()));
    // The temporary sibling is 0600 before the token is written, so the
    // secret is never readable by others, not even for a moment.
    if (auto written = foundation::paths::write_atomic_0600(*path, *token); !written) {
        return std::unexpected(
            fs_error(fmt::format("Failed to write {}: {}", path->string(), written.error().code.message())));
    }
    return {};
}

bool claude_code_detected() {
    std::error_code ec;
    // The user's ".claude" folder is enough by itself; PATH is searched only when it is absent.
    if (auto home = foundation::paths::user_home_dir(); home && fs::is_directory(*home / ".claude", ec)) return true;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    for (;;) {
        // Splits PATH at each colon. For "/a::/b" the candidates are "/a/claude", plain "claude"
        // in the current directory for the empty entry, and "/b/claude". The last entry has no
        // colon after it, which ends the loop.
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (names_regular_file(fs::path(entry) / "claude")) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Reads the user's settings.json, changes one key under "enabledPlugins" and writes the whole
// document back. Other settings keep their values but not their layout, since the output has
// sorted keys and a two-space indent. When the key already stands as wanted, it returns without
// touching the file.
std::expected<void, AppError> set_enabled_plugin(bool enabled) {
    auto home = foundation::paths::user_home_dir();
    if (!home) return std::unexpected(fs_error("Could not resolve home directory"));
    const fs::path folder = *home / ".claude";
    const fs::path path = folder / "settings.json";
    const std::string key(kPluginKey);

    json doc = json::object();
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) {
        // With no settings file there is nothing to switch off, and none is created for it.
        // Enabling goes on from the empty object.
        if (!enabled) return {};
    } else {
        auto text = foundation::read_regular_file(path, foundation::kTextFileBound);
        if (!text) {
            return std::unexpected(
                fs_error(fmt::format("Failed to read {}: {}", path.string(), text.error().message())));
        }
        // A blank file counts as an empty object instead of a parse error.
        if (!foundation::text::trim_ascii(*text).empty()) {
            auto parsed = foundation::json::parse_bounded(*text);
            if (!parsed)
                return std::unexpected(internal(fmt::format("Failed to parse {}: {}", path.string(), parsed.error())));
            doc = std::move(*parsed);
        }
        // Refused rather than replaced, so that content of another shape in the user's file is not
        // lost.
        if (!doc.is_object()) return std::unexpected(internal("~/.claude/settings.json is not a JSON object"));
    }

    if (!enabled) {
        auto plugins = doc.find("enabledPlugins");
        // Disabling takes the key out instead of setting it to false. If it is absent the file is
        // left unwritten.
        if (plugins == doc.end() || !plugins->is_object() || !plugins->contains(key)) return {};
        plugins->erase(key);
    } else {
        // operator[] adds a null member when the name is missing, so a missing entry and an
        // explicit null both become an empty object.
        json& plugins = doc["enabledPlugins"];
        if (plugins.is_null()) plugins = json::object();
        if (!plugins.is_object()) return std::unexpected(internal("enabledPlugins is not a JSON object"));
        // Only a true value counts as done; false or any other type is overwritten with true.
        if (auto it = plugins.find(key); it != plugins.end() && it->is_boolean() && it->get<bool>()) return {};
        plugins[key] = true;
    }

    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fs_error(fmt::format("Failed to create {}: {}", folder.string(), ec.message())));
    std::string text;
    try {
        text = doc.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(internal(fmt::format("serialize {}: {}", path.string(), e.what())));
    }
    // Claude Code's own folder: a "settings.json.tmp" there is its own. The
    // user's file keeps the bits they gave it (it may hold a secret).
    if (auto written = foundation::atomic_file::replace_file(
            path, text, {.existing = foundation::atomic_file::ExistingTarget::KeepItsOwnershipAndMode});
        !written) {
        return std::unexpected(
            fs_error(fmt::format("Failed to write {}: {}", path.string(), written.error().code.message())));
    }
    return {};
}

// Lays out the plugin folder: its manifest in ".claude-plugin", the server entry in ".mcp.json" at
// the top, and the skill files under "skills". It stops at the first error, leaving what was
// already written.
std::expected<void, AppError> write_plugin_files(const fs::path& mcp_executable, const fs::path& token_path) {
    auto dir = plugin_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    const fs::path manifest_dir = *dir / ".claude-plugin";
    std::error_code ec;
    fs::create_directories(manifest_dir, ec);
    if (ec) {
        return std::unexpected(
            fs_error(fmt::format("Failed to create plugin dir {}: {}", manifest_dir.string(), ec.message())));
    }
    const json manifest = {
        {"author", {{"name", kOwner}}},
        {"description",
         "Control the running Vostrelle Desktop app from Claude Code (projects, packages, Houdini installs, "
         "sessions) via its local Remote Control API."},
        {"name", kPluginName},
        {"version", foundation::build_info::version()},
    };
    if (auto r = write_manifest(manifest_dir / "plugin.json", manifest, "plugin.json"); !r) return r;

    // The server gets the path of the token file as an argument, so the token itself does not
    // appear in this config or on the command line.
    const json server = {{"args", json::array({"--token-file", foundation::utf8::display_path(token_path)})},
                         {"command", foundation::utf8::display_path(mcp_executable)}};
    json mcp = {{"mcpServers", json::object()}};
    mcp["mcpServers"][std::string(kPluginName)] = server;
    if (auto r = write_manifest(*dir / ".mcp.json", mcp, ".mcp.json"); !r) return r;

    for (const auto& file : skill_files()) {
        // A skill file's path may contain folders of its own, so the parent of each target is
        // created rather than just the skill's folder. Folders that already exist are no error.
        const fs::path target = *dir / "skills" / file.skill / file.path;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            return std::unexpected(fs_error(
                fmt::format("Failed to create skill dir {}: {}", target.parent_path().string(), ec.message())));
        }
        if (auto r = write_whole(target, file.text); !r)
            return std::unexpected(fs_error(fmt::format("Failed to write {}: {}", target.string(), r.error())));
    }
    return {};
}

std::expected<void, AppError> write_marketplace_manifest() {
    auto root = marketplace_root();
    if (!root) return std::unexpected(std::move(root.error()));
    const fs::path dir = *root / ".claude-plugin";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(
            fs_error(fmt::format("Failed to create marketplace dir {}: {}", dir.string(), ec.message())));
    }
    // "source" is relative to the marketplace folder and must name the same subfolder that
    // plugin_dir() returns.
    const json plugin = {{"description", "Control the running Vostrelle Desktop app from Claude Code."},
                         {"name", kPluginName},
                         {"source", fmt::format("./{}", kPluginName)}};
    const json manifest = {{"name", kPluginName}, {"owner", {{"name", kOwner}}}, {"plugins", json::array({plugin})}};
    return write_manifest(dir / "marketplace.json", manifest, "marketplace.json");
}

void reconcile() {
    std::error_code ec;
    // If the link cannot be read the path is empty. Removal still works then, as it needs no
    // program path; installation is skipped with a warning.
    reconcile_for_program(fs::read_symlink("/proc/self/exe", ec));
}

// Detection comes first, so without Claude Code neither installation nor removal takes place. The
// setting is read before the program path is looked at, which lets the plugin be removed even when
// the sidecar is gone.
void reconcile_for_program(const fs::path& program) {
    if (!claude_code_detected()) {
        log::debug(kTarget, "claude-mcp: Claude Code not detected; nothing to do");
        return;
    }
    if (!settings::read_bool_setting(settings::kClaudeMcpPlugin, true)) {
        remove_plugin();
        return;
    }
    // The sidecar is expected in the same folder as the program: "/opt/app/desktop" leads to
    // "/opt/app/" plus kMcpExecutable. A bare file name has no folder to search and is turned away
    // below.
    const fs::path mcp = program.has_parent_path() ? program.parent_path() / kMcpExecutable : fs::path();
    if (program.empty() || !program.has_parent_path() || !names_regular_file(mcp)) {
        log::warn(kTarget,
                  "claude-mcp: bundled {} sidecar not found next to the executable; skipping Claude Code plugin "
                  "registration",
                  kMcpExecutable);
        // An earlier installation is left as it stands; only the setting being off removes it.
        return;
    }
    if (auto installed = install_plugin(mcp); !installed) {
        log::warn(kTarget, "claude-mcp: reconcile ({}) failed: {}", true, installed.error().message);
        return;
    }
    log::info(kTarget, "claude-mcp: registered & enabled the vostrelle-desktop Claude Code plugin");
}

}  // namespace vo::commands::claude_mcp
