#include "commands/quarn/in_use.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/log/log.hpp"
#include "quarn/core/store/store_names.hpp"
#include "session/launch_holds.hpp"

#include <algorithm>
#include <functional>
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

// One absolute path a package file names, as written and with the links
// that exist now resolved.
struct NamedPath {
    Components written;
    Components resolved;
};

std::optional<NamedPath> named_path(std::string_view piece) {
    const fs::path path{std::string(piece)};
    if (!path.is_absolute()) return std::nullopt;
    NamedPath named{components_of(path), {}};
    std::error_code ec;
    const auto resolved_path = fs::weakly_canonical(path, ec);
    named.resolved = ec ? named.written : components_of(resolved_path);
    return named;
}

bool inside(const NamedPath& path, const std::vector<Components>& folders) {
    for (const auto& folder : folders) {
        if (starts_with(path.written, folder) || starts_with(path.resolved, folder)) return true;
    }
    return false;
}

void for_each_piece(std::string_view text, const std::function<void(std::string_view)>& visit) {
    while (true) {
        const auto at = text.find_first_of(kListSeparators);
        visit(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

// Every absolute path a string value of `doc` (never a key) names, in
// document order. The walk keeps its own stack: a tree nests as deep as
// whoever wrote it liked.
void collect_paths(const nlohmann::json& doc, std::vector<std::string>& out) {
    std::vector<const nlohmann::json*> pending{&doc};
    while (!pending.empty()) {
        const nlohmann::json& value = *pending.back();
        pending.pop_back();
        if (value.is_string()) {
            for_each_piece(value.get_ref<const std::string&>(), [&](std::string_view piece) {
                if (fs::path(std::string(piece)).is_absolute()) out.emplace_back(piece);
            });
        } else if (value.is_array() || value.is_object()) {
            for (auto it = value.crbegin(); it != value.crend(); ++it) pending.push_back(&*it);
        }
    }
}

// The paths the "*.json" files of `dir` name. A file that cannot be read or
// parsed names nothing, as Houdini would skip it too. The folders are the
// project's and whatever HOUDINI_PACKAGE_DIR names: a FIFO, a device or a
// huge file there is skipped and said so, never waited on or read whole.
void collect_dir_paths(const fs::path& dir, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        auto text = foundation::read_regular_file(path, foundation::kTextFileBound);
        if (!text) {
            // A file removed since the listing, or a folder named like one,
            // is no package file to speak of.
            if (text.error() != std::errc::no_such_file_or_directory && text.error() != std::errc::is_a_directory)
                log::warn(kInUseTarget, "Skipping package file {}: {}", path.string(),
                          foundation::read_error_text(text.error(), foundation::kTextFileBound));
            continue;
        }
        const auto doc = foundation::json::parse_bounded(*text, foundation::json::JsonComments::Skip);
        if (!doc) continue;
        collect_paths(*doc, out);
    }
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

// What one holder holds, and who it is in words for the log.
struct Holding {
    std::string holder;
    std::vector<NamedPath> paths;
};

Holding holding_of(std::string holder, const std::vector<std::string>& texts) {
    Holding holding{std::move(holder), {}};
    for (const auto& text : texts) {
        if (auto named = named_path(text)) holding.paths.push_back(std::move(*named));
    }
    return holding;
}

std::vector<Holding> live_holdings(const session::SessionHub& hub) {
    std::vector<Holding> out;
    auto records = hub.holds ? hub.holds->live() : std::vector<session::LaunchHold>{};
    std::vector<bool> matched(records.size(), false);
    // The launch's record of a session, kept in this run or before a restart:
    // the same session, or the same process under a session its bridge
    // opened again since.
    const auto record_of = [&](const session::Session& s) -> const session::LaunchHold* {
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].session_id == s.session_id || (s.pid && records[i].process.pid == *s.pid)) {
                matched[i] = true;
                return &records[i];
            }
        }
        return nullptr;
    };
    if (hub.registry) {
        for (const auto& s : hub.registry->list()) {
            if (session::is_terminal(s.state)) continue;
            const auto* record = record_of(s);
            std::vector<std::string> texts;
            if (s.launch_package_paths) {
                texts = *s.launch_package_paths;
            } else if (record != nullptr) {
                texts = record->paths;
            } else {
                for (const auto& dir : package_dirs_of(s)) collect_dir_paths(dir, texts);
            }
            out.push_back(holding_of("session " + s.session_id, texts));
        }
    }
    // A Houdini that runs on though its session is not listed: it had not
    // checked in when the application quit, so sessions.json never held it.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!matched[i]) out.push_back(holding_of("session " + records[i].session_id, records[i].paths));
    }
    if (hub.holds) {
        for (const auto& launch : hub.holds->launching()) {
            std::vector<std::string> texts;
            for (const auto& dir : launch.package_dirs) collect_dir_paths(dir, texts);
            out.push_back(holding_of("the launch of project " + launch.project_id, texts));
        }
    }
    return out;
}

const Holding* holder_of(const std::vector<Holding>& holdings, const std::vector<Components>& forms) {
    for (const auto& holding : holdings) {
        for (const auto& path : holding.paths) {
            if (inside(path, forms)) return &holding;
        }
    }
    return nullptr;
}

}  // namespace

bool package_file_points_into(const nlohmann::json& doc, const fs::path& folder) {
    std::vector<std::string> texts;
    collect_paths(doc, texts);
    const auto forms = forms_of(folder);
    return std::ranges::any_of(texts, [&](const std::string& text) {
        const auto named = named_path(text);
        return named && inside(*named, forms);
    });
}

std::vector<std::string> paths_named_by_package_dirs(std::string_view houdini_package_dir) {
    std::vector<std::string> out;
    for_each_piece(houdini_package_dir, [&](std::string_view dir) {
        if (!dir.empty()) collect_dir_paths(fs::path(std::string(dir)), out);
    });
    std::ranges::sort(out);
    const auto [first, last] = std::ranges::unique(out);
    out.erase(first, last);
    return out;
}

std::optional<std::string> live_session_using(const session::SessionHub& hub, const fs::path& folder) {
    const auto holdings = live_holdings(hub);
    const auto* holder = holder_of(holdings, forms_of(folder));
    if (holder == nullptr) return std::nullopt;
    log::debug(kInUseTarget, "{} uses {}", holder->holder, folder.string());
    return holder->holder;
}

}  // namespace vo::commands::quarn
