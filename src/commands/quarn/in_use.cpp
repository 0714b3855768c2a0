#include "commands/quarn/in_use.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"
#include "quarn/core/store/store_names.hpp"

#include <string_view>
#include <system_error>
#include <vector>

namespace vo::commands::quarn {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;

namespace {

constexpr std::string_view kInUseTarget = "vostrelle_desktop_lib::quarn";

#ifdef _WIN32
constexpr std::string_view kListSeparators = ";";
#else
// Houdini takes either separator in its path lists on Linux and macOS.
constexpr std::string_view kListSeparators = ":;";
#endif

using Components = std::vector<fs::path>;

// A path's components, an empty one (a trailing separator) left out.
Components components_of(const fs::path& path) {
    Components out;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// The folder as written and, when it exists, with its links resolved: a
// package file may name it either way.
std::vector<Components> forms_of(const fs::path& folder) {
    std::vector<Components> forms;
    std::error_code ec;
    const auto absolute = fs::absolute(folder, ec);
    forms.push_back(components_of(ec ? folder : absolute));
    if (const auto canonical = fs::canonical(folder, ec); !ec) {
        auto resolved = components_of(canonical);
        if (resolved != forms.front()) forms.push_back(std::move(resolved));
    }
    return forms;
}

bool starts_with(const Components& path, const Components& folder) {
    if (folder.empty() || path.size() < folder.size()) return false;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        if (path[i] != folder[i]) return false;
    }
    return true;
}

bool piece_inside(std::string_view piece, const std::vector<Components>& folders) {
    const fs::path path{std::string(piece)};
    if (!path.is_absolute()) return false;
    const auto written = components_of(path);
    std::error_code ec;
    const auto resolved_path = fs::weakly_canonical(path, ec);
    const auto resolved = ec ? written : components_of(resolved_path);
    for (const auto& folder : folders) {
        if (starts_with(written, folder) || starts_with(resolved, folder)) return true;
    }
    return false;
}

bool text_points_into(std::string_view text, const std::vector<Components>& folders) {
    while (true) {
        const auto at = text.find_first_of(kListSeparators);
        if (piece_inside(text.substr(0, at), folders)) return true;
        if (at == std::string_view::npos) return false;
        text.remove_prefix(at + 1);
    }
}

bool value_points_into(const nlohmann::json& value, const std::vector<Components>& folders) {
    if (value.is_string()) return text_points_into(value.get_ref<const std::string&>(), folders);
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            if (value_points_into(item, folders)) return true;
        }
    }
    return false;
}

// Whether a "*.json" file of `dir` points into the folder. A file that cannot
// be read or parsed names nothing, as Houdini would skip it too.
bool dir_points_into(const fs::path& dir, const std::vector<Components>& folders) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        const auto& path = it->path();
        std::error_code type_ec;
        if (path.extension() != ".json" || !fs::is_regular_file(path, type_ec)) continue;
        auto text = foundation::read_whole_file(path);
        if (!text) continue;
        const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
        if (doc.is_discarded()) continue;
        if (value_points_into(doc, folders)) return true;
    }
    return false;
}

std::vector<fs::path> package_dirs_of(const session::Session& s) {
    std::vector<fs::path> dirs;
    if (s.project_id && ::quarn::core::is_safe_path_component(*s.project_id)) {
        if (auto projects = foundation::paths::get_projects_dir())
            dirs.push_back(*projects / *s.project_id / ".quarn" / "packages");
    }
    if (::quarn::core::is_safe_path_component(s.session_id)) {
        if (auto home = foundation::paths::vostrelle_dir())
            dirs.push_back(*home / "session-staging" / s.session_id / "packages");
    }
    return dirs;
}

}  // namespace

bool package_file_points_into(const nlohmann::json& doc, const fs::path& folder) {
    return value_points_into(doc, forms_of(folder));
}

std::optional<std::string> live_session_using(const session::SessionRegistry& sessions, const fs::path& folder) {
    const auto forms = forms_of(folder);
    for (const auto& s : sessions.list()) {
        if (session::is_terminal(s.state)) continue;
        for (const auto& dir : package_dirs_of(s)) {
            if (dir_points_into(dir, forms)) {
                log::debug(kInUseTarget, "Session {} uses {} through {}", s.session_id, folder.string(), dir.string());
                return s.session_id;
            }
        }
    }
    return std::nullopt;
}

}  // namespace vo::commands::quarn
