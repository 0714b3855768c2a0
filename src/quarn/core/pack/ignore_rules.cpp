#include "quarn/core/pack/ignore_rules.hpp"

#include "quarn/core/pack/signing.hpp"

namespace quarn::core {

IgnoreRules IgnoreRules::build(const std::filesystem::path& root) {
    IgnoreRules rules;
    rules.add_line(".git/");
    rules.add_line(".quarn/");
    for (const char* name : {".gitignore", ".quarnignore"}) {
        auto text = read_whole_file(root / name);
        if (!text) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            rules.add_line(line);
        }
    }
    return rules;
}

bool IgnoreRules::add_line(std::string_view line) {
    // Trailing blanks go unless escaped with a backslash.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
        line.remove_suffix(1);
    }
    if (line.empty() || line.starts_with('#')) return false;
    Rule rule{Glob{}};
    if (line.starts_with('!')) {
        rule.negated = true;
        line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
        line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
        rule.dir_only = true;
        while (line.ends_with('/')) line.remove_suffix(1);
    }
    if (line.empty()) return false;
    // A '/' anywhere but at the end anchors the line at the root.
    const bool anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) return false;
    auto glob = Glob::compile(line, GlobDialect::Ignore);
    if (!glob) return false;
    if (!anchored) glob->match_at_any_depth();
    rule.glob = std::move(*glob);
    rules_.push_back(std::move(rule));
    return true;
}

IgnoreVerdict IgnoreRules::matched(std::string_view relative, bool is_dir) const {
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (it->glob.matches(relative)) return it->negated ? IgnoreVerdict::Included : IgnoreVerdict::Ignored;
    }
    return IgnoreVerdict::None;
}

IgnoreVerdict IgnoreRules::matched_path_or_any_parents(std::string_view relative, bool is_dir) const {
    auto verdict = matched(relative, is_dir);
    while (verdict == IgnoreVerdict::None) {
        const auto slash = relative.rfind('/');
        if (slash == std::string_view::npos) break;
        relative = relative.substr(0, slash);
        verdict = matched(relative, true);
    }
    return verdict;
}

}  // namespace quarn::core
