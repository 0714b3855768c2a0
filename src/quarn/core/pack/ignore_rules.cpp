/*
 * Turns gitignore lines into an ordered list of rules and gives a verdict on paths relative to the
 * packed root. The order of add_line calls is the precedence: build adds the built-in lines first,
 * and matched searches from the newest rule back. Each line is reduced once to a pattern and a few
 * flags, which rule_matches uses to choose between comparing the last name and the whole path.
 */
#include "quarn/core/pack/ignore_rules.hpp"

#include "foundation/io/file_read.hpp"
#include "quarn/core/pack/signing.hpp"
#include "quarn/core/pack/wildmatch.hpp"

namespace quarn::core {

namespace {

// Trailing spaces (not tabs) go, unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = line.size();
    // Start of the current run of unescaped spaces; any other character resets it, so only a run
    // reaching the end is cut. In "foo\" followed by two spaces, the escaped one stays and the
    // second goes.
    std::size_t first_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (first_space == std::string_view::npos) first_space = i;
            continue;
        }
        if (line[i] == '\\' && ++i == line.size()) return line;  // a trailing '\' keeps the line as it is
        first_space = std::string_view::npos;
    }
    if (first_space != std::string_view::npos) keep = first_space;
    return line.substr(0, keep);
}

}  // namespace

IgnoreRules IgnoreRules::build(const std::filesystem::path& root) {
    IgnoreRules rules;
    rules.add_line(".git/");
    rules.add_line(".quarn/");
    for (const char* name : {".gitignore", ".quarnignore"}) {
        auto text = vo::foundation::read_regular_file(root / name, vo::foundation::kTextFileBound);
        if (!text) continue;
        std::string_view rest = *text;
        // A byte order mark left in place would become part of the first line's pattern.
        if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // Must go before the line is added, or the '\r' would shield trailing spaces from
            // trimming and end up in the pattern.
            if (line.ends_with('\r')) line.remove_suffix(1);
            rules.add_line(line);
        }
    }
    return rules;
}

// The steps depend on their order: "!/build/" sets negated, then dir_only, is found to be anchored
// by its leading '/', and is stored as "build".
bool IgnoreRules::add_line(std::string_view line) {
    if (line.empty() || line.starts_with('#')) return false;
    line = trim_trailing_spaces(line);
    Rule rule;
    if (line.starts_with('!')) {
        rule.negated = true;
        line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
        rule.dir_only = true;
        line.remove_suffix(1);  // one only: "a//" keeps a '/' and so never matches
    }
    // Tested after the trailing '/' is gone but before the leading one is, so "build/" matches at
    // any depth while "/build" matches only at the root.
    rule.any_depth = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    // Lines such as "/", "!" or nothing but spaces end up empty here and add no rule.
    if (line.empty()) return false;
    rule.pattern = std::string(line);
    rule.literal_prefix = literal_prefix_length(rule.pattern);
    rules_.push_back(std::move(rule));
    return true;
}

bool IgnoreRules::rule_matches(const Rule& rule, std::string_view relative) {
    if (rule.any_depth) {
        const auto slash = relative.rfind('/');
        return wildmatch(rule.pattern, slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    }
    // The literal head is compared first and the rest matched on its own, so
    // a "**" right after it ("foo**/bar") counts as a whole component, as in git.
    const std::string_view pattern = rule.pattern;
    const std::size_t prefix = rule.literal_prefix;
    // The size test comes first, so a path shorter than the literal head is rejected before the
    // comparison.
    if (prefix > relative.size() || relative.substr(0, prefix) != pattern.substr(0, prefix)) return false;
    if (prefix == pattern.size() && prefix == relative.size()) return true;
    return wildmatch(pattern.substr(prefix), relative.substr(prefix));
}

// Searching backwards makes the first hit the last matching line, so the search can stop there.
IgnoreVerdict IgnoreRules::matched(std::string_view relative, bool is_dir) const {
    if (relative.empty()) return IgnoreVerdict::None;
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        // "build/" skips a file named "build"; files below such a folder are caught through their
        // parents in matched_path_or_any_parents.
        if (it->dir_only && !is_dir) continue;
        if (rule_matches(*it, relative)) return it->negated ? IgnoreVerdict::Included : IgnoreVerdict::Ignored;
    }
    return IgnoreVerdict::None;
}

IgnoreVerdict IgnoreRules::matched_path_or_any_parents(std::string_view relative, bool is_dir) const {
    auto verdict = matched(relative, is_dir);
    while (verdict == IgnoreVerdict::None) {
        const auto slash = relative.rfind('/');
        if (slash == std::string_view::npos) break;
        relative = relative.substr(0, slash);
        // A parent is a folder by definition, whatever the path itself is: with the rule "out/",
        // "out/x.o" gives None and then "out" gives Ignored.
        verdict = matched(relative, true);
    }
    return verdict;
}

}  // namespace quarn::core
