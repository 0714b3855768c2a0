#include "commands/settings/autostart.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/io/file_read.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vo::commands::settings::autostart {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "vostrelle-desktop.desktop";

// Whether the Exec key must quote the path: it holds one of the characters
// the desktop entry format reserves (a space, quotes, a backslash or a shell
// character). Any other path stays bare, as scripts/install-desktop-entry
// writes it.
bool needs_quotes(std::string_view program) {
    return program.find_first_of(" \"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// A key's value as the key file writes a string: backslashes doubled (the
// path holds no control character, checked with its Exec form).
std::string string_value(std::string_view text) {
    std::string out;
    for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// The Exec key: the path bare or, where it needs quotes, in double quotes
// with ", `, $ and \ escaped by a backslash; then every backslash doubled
// once more, since the value is itself an escaped string. The install script
// writes the same line for the same path and refuses the same paths.
std::expected<std::string, std::string> exec_value(const std::string& program) {
    for (const char ch : program) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return std::unexpected("executable path holds a control character");
    }
    // The format writes a "%" as "%%", which GLib's launcher takes as part of
    // the program's name: the login would never start it.
    if (program.find('%') != std::string::npos)
        return std::unexpected("executable path holds a %, which desktop launchers cannot start");
    const bool quote = needs_quotes(program);
    std::string exec = quote ? "\"" : "";
    for (const char c : program) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
        exec += c;
    }
    if (quote) exec += '"';
    return string_value(exec);
}

// The program login should start. Under an AppImage the running executable
// lives in a mount that disappears when the program ends, so the entry names
// the AppImage file itself.
std::expected<std::string, std::string> current_executable() {
    std::error_code ec;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') {
        if (fs::is_regular_file(appimage, ec)) return std::string(appimage);
    }
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve the running executable: {}", ec.message()));
    return self.string();
}

}  // namespace

std::expected<fs::path, std::string> entry_path() {
    auto config = foundation::paths::user_config_dir();
    if (!config) return std::unexpected(std::string("Could not resolve home directory"));
    return *config / "autostart" / kFileName;
}

std::expected<bool, std::string> is_enabled() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
        return false;
    }
    const auto text = foundation::read_regular_file(*path, foundation::kTextFileBound);
    if (!text)
        return std::unexpected(fmt::format("{}: {}", path->string(),
                                           foundation::read_error_text(text.error(), foundation::kTextFileBound)));
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (rest.substr(0, end) == "Hidden=true") return false;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return true;
}

std::expected<void, std::string> enable() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    auto program = current_executable();
    if (!program) return std::unexpected(program.error());
    auto exec = exec_value(*program);
    if (!exec) return std::unexpected(exec.error());
    // TryExec: a build that was moved or deleted is skipped at login instead
    // of failing there every time.
    std::string entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Vostrelle Desktop\n"
        "TryExec={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        string_value(*program), *exec);
    // The desktop's autostart folder: only this write's own temporary is
    // ever removed there, and an entry already there keeps its owner's bits.
    if (auto written = foundation::atomic_file::replace_file(
            *path, entry, {.existing = foundation::atomic_file::ExistingTarget::KeepItsOwnershipAndMode});
        !written)
        return std::unexpected(written.error().message());
    return {};
}

std::expected<void, std::string> disable() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), ec.message()));
    return {};
}

}  // namespace vo::commands::settings::autostart
