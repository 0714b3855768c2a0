#pragma once
// The packer's ignore rules: ".git/" and ".quarn/", then the lines of the
// source folder's ".gitignore" and ".quarnignore", in gitignore form. The
// last matching line decides, so either file can override the built-in
// lines or the other file, and "!" brings a path back.

#include "quarn/core/pack/glob.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core {

enum class IgnoreVerdict { None, Ignored, Included };

class IgnoreRules {
public:
    // Only the two files at the top of `root` are read. An unreadable file
    // adds nothing and an invalid line is dropped, both silently.
    [[nodiscard]] static IgnoreRules build(const std::filesystem::path& root);

    // Adds one gitignore line; false when it is not a valid pattern.
    bool add_line(std::string_view line);

    // The verdict of the last line matching `relative` ('/'-separated, relative
    // to the root) alone, its parent folders not considered.
    [[nodiscard]] IgnoreVerdict matched(std::string_view relative, bool is_dir) const;
    // `matched` of the path, then of each parent folder, innermost first,
    // until one gives a verdict.
    [[nodiscard]] IgnoreVerdict matched_path_or_any_parents(std::string_view relative, bool is_dir) const;

private:
    struct Rule {
        Glob glob;
        bool negated = false;
        bool dir_only = false;
    };
    std::vector<Rule> rules_;
};

}  // namespace quarn::core
