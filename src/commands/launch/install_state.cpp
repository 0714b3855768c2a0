/*
 * Works out which package hooks are due by comparing sets of keys, and remembers what has already
 * run in a small JSON file between preparations. Specs lose their version first, so a package
 * moved to another version keeps its key and is not due for installation again. The diff is
 * computed from the record read earlier, and next_state needs that same record and diff, plus the
 * keys whose install went through, to give the record to write. A record that cannot be read
 * counts as empty, which makes the effective packages due for installation once more.
 */
#include "commands/launch/install_state.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace vo::commands::launch {

namespace fs = std::filesystem;
namespace json = foundation::json;
namespace log = foundation::log;

namespace {

constexpr std::string_view kInstallStateTarget = "vostrelle_desktop_lib::launch::install_state";
constexpr std::string_view kFileName = ".vo_install_state.json";

using KeySet = std::set<std::string, std::less<>>;

// Rust's `{:?}` of a path: quoted, with quotes and backslashes escaped.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::vector<std::string> keys_of(const std::vector<std::string>& specs) {
    std::vector<std::string> keys;
    keys.reserve(specs.size());
    for (const auto& spec : specs) keys.emplace_back(strip_version(spec));
    return keys;
}

// Every package the project lists, disabled ones included, the default one
// first when the project opts in and does not list it itself.
std::vector<std::string> declared_specs(const db::Project& project) {
    std::vector<std::string> specs;
    // Compares slugs rather than whole specs, so the default package is not added a second time
    // beside an entry with the same slug.
    const bool lists_default = std::ranges::any_of(project.package_ids, [](const std::string& spec) {
        return db::package_spec_slug(spec) == db::DEFAULT_PROJECT_PACKAGE_SLUG;
    });
    if (project.include_default_package && !lists_default) specs.emplace_back(db::DEFAULT_PROJECT_PACKAGE_SLUG);
    specs.insert(specs.end(), project.package_ids.begin(), project.package_ids.end());
    return specs;
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
    return std::ranges::find(list, key) != list.end();
}

}  // namespace

json::Result<void> read_json(const json::Value& v, VoInstallState& out) {
    return json::read_struct(
        v, "struct VoInstallState",
        {json::field_or_default("installed", out.installed), json::field_or_default("enabled", out.enabled)});
}

std::string_view strip_version(std::string_view spec) {
    const auto at = spec.rfind('@');
    return at == std::string_view::npos ? spec : spec.substr(0, at);
}

VoInstallState read_install_state(const fs::path& project_dir) {
    const auto file = project_dir / kFileName;
    const auto text = foundation::read_regular_file(file, foundation::kTextFileBound);
    // A folder without a record ends here quietly, as does text that is not UTF-8; only a parse
    // failure is logged.
    if (!text || !foundation::utf8::is_valid(*text)) return {};
    auto state = json::read_text<VoInstallState>(*text);
    if (!state) {
        log::warn(kInstallStateTarget, "Corrupt vo_install state at {} ({}); treating as empty", quoted(file),
                  state.error().to_string());
        return {};
    }
    return std::move(*state);
}

void write_install_state(const fs::path& project_dir, const VoInstallState& state) {
    nlohmann::ordered_json body;
    body["installed"] = state.installed;
    body["enabled"] = state.enabled;
    std::string text;
    try {
        // Strings that are not valid UTF-8 make dump throw. The function then returns before
        // touching the file, so the earlier record stays.
        text = body.dump(2);
    } catch (const nlohmann::json::exception& e) {
        log::warn(kInstallStateTarget, "Failed to serialize vo_install state: {}", e.what());
        return;
    }
    // Replaced through a sibling: a crash mid-write must not turn the record
    // into one that reads as empty and re-runs every install hook.
    const auto file = project_dir / kFileName;
    if (auto written = foundation::paths::write_atomic(file, text); !written)
        log::warn(kInstallStateTarget, "Failed to persist vo_install state to {}: {}", quoted(file),
                  written.error().message());
}

LifecycleDiff compute_lifecycle_diff(const db::Project& project, const VoInstallState& state) {
    const auto declared = keys_of(declared_specs(project));
    const auto effective_keys = keys_of(project.effective_package_ids());
    const KeySet effective(effective_keys.begin(), effective_keys.end());
    const KeySet installed(state.installed.begin(), state.installed.end());
    const KeySet enabled(state.enabled.begin(), state.enabled.end());
    const KeySet declared_set(declared.begin(), declared.end());

    LifecycleDiff diff;
    // Walks the vector, not the set, to keep the project's order. With a, b, c, d declared, b
    // switched off, a, b, c installed and a, b enabled: a needs nothing, b goes to to_disable, c
    // to to_enable and d to to_install. A package that is switched off and was never installed
    // lands in no list.
    for (const auto& key : declared) {
        const bool is_effective = effective.contains(key);
        if (installed.contains(key)) {
            if (is_effective && !enabled.contains(key)) diff.to_enable.push_back(key);
            if (!is_effective && enabled.contains(key)) diff.to_disable.push_back(key);
        } else if (is_effective) {
            diff.to_install.push_back(key);
        }
    }
    // Covers what the first loop cannot see: recorded keys the project no longer lists. A package
    // that is merely switched off is still declared and is skipped here.
    for (const auto& key : state.installed) {
        if (declared_set.contains(key)) continue;
        (enabled.contains(key) ? diff.removed_enabled : diff.removed_disabled).push_back(key);
    }
    return diff;
}

// Carrying on the example in compute_lifecycle_diff, with d in installed_now, the record becomes
// a, b, c, d installed and a, c, d enabled.
VoInstallState next_state(const VoInstallState& previous, const LifecycleDiff& diff,
                          std::span<const std::string> installed_now) {
    KeySet removed(diff.removed_enabled.begin(), diff.removed_enabled.end());
    removed.insert(diff.removed_disabled.begin(), diff.removed_disabled.end());

    VoInstallState next;
    for (const auto& key : previous.installed)
        if (!removed.contains(key)) next.installed.push_back(key);
    for (const auto& key : installed_now)
        if (!contains(next.installed, key)) next.installed.push_back(key);

    // Drawing from next.installed is what keeps enabled a sub-list of it: a key in to_install
    // whose install failed is not there, so it stays out of both lists and is due again next time.
    for (const auto& key : next.installed) {
        // Tested first because a package being disabled is still in previous.enabled and would
        // otherwise be kept by the next test.
        if (contains(diff.to_disable, key)) continue;
        if (contains(previous.enabled, key) || contains(diff.to_enable, key) || contains(diff.to_install, key))
            next.enabled.push_back(key);
    }
    return next;
}

}  // namespace vo::commands::launch
