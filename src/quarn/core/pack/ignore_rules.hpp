#pragma once
// The packer's ignore rules: ".git/" and ".quarn/", then the lines of the
// source folder's ".gitignore" and ".quarnignore", read and matched as git
// reads and matches gitignore lines. The last matching line decides, so
// either file can override the built-in lines or the other file, and "!"
// brings a path back.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core {

enum class IgnoreVerdict { None, Ignored, Included };

class IgnoreRules {
public:
    // Only the two files at the top of `root` are read. An unreadable file
    // adds nothing; a malformed line matches nothing.
    [[nodiscard]] static IgnoreRules build(const std::filesystem::path& root);

    // Adds one gitignore line (without its line end); false for a blank or
    // comment line, which adds nothing.
    bool add_line(std::string_view line);

    // The verdict of the last line matching `relative` ('/'-separated, relative
    // to the root) alone, its parent folders not considered.
    [[nodiscard]] IgnoreVerdict matched(std::string_view relative, bool is_dir) const;
    // `matched` of the path, then of each parent folder, innermost first,
    // until one gives a verdict. Unlike git, a path that a "!" line brings back
    // is kept even below an ignored folder.
    [[nodiscard]] IgnoreVerdict matched_path_or_any_parents(std::string_view relative, bool is_dir) const;

private:
    struct Rule {
        std::string pattern;         // without "!", the trailing '/' and a leading '/'
        std::size_t literal_prefix;  // bytes of `pattern` that can only match themselves
        bool negated = false;
        bool dir_only = false;   // the line ended in '/'
        bool any_depth = false;  // no '/' in the line but at its end: matches the last name
    };
    [[nodiscard]] static bool rule_matches(const Rule& rule, std::string_view relative);

    std::vector<Rule> rules_;
};

}  // namespace quarn::core
