/*
 * Compiles a stage's include, exclude and place rules into globs, then decides for one relative
 * path whether it is packed and under which archive name. StageFilter::make does the compiling and
 * target checks up front, so a bad rule is reported there and archive_path_for has no error to
 * return. Order decides the outcome: exclusion, then the first matching place rule, then sources
 * meant for other platforms, then the include list.
 */
#include "quarn/core/pack/stage_filter.hpp"
#include "foundation/text/trim.hpp"

#include <fmt/format.h>

namespace quarn::core {

namespace {

std::expected<Glob, PackError> compile_one(std::string_view pattern) {
    auto glob = Glob::compile(pattern);
    if (!glob) return std::unexpected(PackError::with(PackError::Kind::GlobPattern, glob.error()));
    return std::move(*glob);
}

// An empty list matches nothing, so a caller for whom empty means "everything" must test for that
// itself.
bool any_match(const std::vector<Glob>& globs, std::string_view path) {
    for (const auto& g : globs) {
        if (g.matches(path)) return true;
    }
    return false;
}

// A target must name a place inside the archive: an entry named "" or
// "/etc/x" or "../x" would be extracted outside the package by careless tools.
std::optional<std::string> target_fault(std::string_view to) {
    if (to.empty()) return "it is empty";
    // Windows forms are refused on every host: "\x", "C:/x" and also "C:x".
    if (to.starts_with('/') || to.starts_with('\\') ||
        (to.size() >= 2 && to[1] == ':' && ((to[0] >= 'A' && to[0] <= 'Z') || (to[0] >= 'a' && to[0] <= 'z')))) {
        return "it is absolute";
    }
    // Whole parts between slashes of either kind are compared, so "a/../b" is refused and "a..b"
    // passes. After a trailing slash, start equals the size and the last part is empty.
    std::size_t start = 0;
    while (start <= to.size()) {
        const auto end = to.find_first_of("/\\", start);
        if (to.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") {
            return "it climbs out with '..'";
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<Glob>, PackError> compile_patterns(std::span<const std::string> patterns) {
    std::vector<Glob> out;
    out.reserve(patterns.size());
    for (const auto& p : patterns) {
        auto glob = compile_one(p);
        if (!glob) return std::unexpected(std::move(glob.error()));
        out.push_back(std::move(*glob));
    }
    return out;
}

std::expected<StageFilter, PackError> StageFilter::make(const package::StageConfig& stage,
                                                        std::optional<package::Platform> platform) {
    StageFilter filter;
    auto include = compile_patterns(stage.include);
    if (!include) return std::unexpected(std::move(include.error()));
    filter.include = std::move(*include);
    auto exclude = compile_patterns(stage.exclude);
    if (!exclude) return std::unexpected(std::move(exclude.error()));
    filter.exclude = std::move(*exclude);
    // Without a platform, place rules are neither compiled nor checked.
    if (!platform) return filter;

    for (const auto& [key, rules] : stage.platform.entries) {
        for (const auto& rule : rules.place) {
            auto from = compile_one(rule.from);
            if (!from) return std::unexpected(std::move(from.error()));
            // Kept so that archive_path_for can leave these files out; the rule's target is not
            // checked, as this archive does not use it.
            if (key != platform->name()) {
                filter.other_platform_sources.push_back(std::move(*from));
                continue;
            }
            const std::string_view to = vo::foundation::text::trim_ascii(rule.to);
            CompiledPlaceRule placed{std::move(*from), {}, false};
            // The archive's top is an empty target with into_folder set. Taken as a plain target,
            // "." would become the entry's own name.
            if (to == "." || to == "./") {
                placed.into_folder = true;
            } else if (auto fault = target_fault(to)) {
                return std::unexpected(
                    PackError::with(PackError::Kind::PlaceTarget,
                                    fmt::format("'{}' for files matching '{}': {}", rule.to, rule.from, *fault)));
            } else if (to.ends_with('/')) {
                // "bin/" is stored as "bin", since archive_path_for adds the slash. Something is
                // always left, because a leading slash was refused above.
                std::string_view folder = to;
                while (folder.ends_with('/')) folder.remove_suffix(1);
                placed.target = std::string(folder);
                placed.into_folder = true;
            } else {
                placed.target = std::string(to);
            }
            filter.place.push_back(std::move(placed));
        }
    }
    return filter;
}

std::optional<std::string> StageFilter::archive_path_for(std::string_view relative) const {
    // Tested first, so an excluded file stays out even when a place rule matches it.
    if (any_match(exclude, relative)) return std::nullopt;
    for (const auto& rule : place) {
        if (!rule.pattern.matches(relative)) continue;
        // A plain target is the full entry name; a folder target keeps just the file name, so
        // "lib/x/a.so" placed into "bin" becomes "bin/a.so".
        if (!rule.into_folder) return rule.target;
        const auto slash = relative.rfind('/');
        const std::string_view file_name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
        if (rule.target.empty()) return std::string(file_name);
        return fmt::format("{}/{}", rule.target, file_name);
    }
    // Comes after the place loop, so a file placed for this platform is packed even if another
    // platform also names it.
    if (any_match(other_platform_sources, relative)) return std::nullopt;
    // Placed files have returned by now and need no include match; an empty include list lets the
    // rest through.
    if (!include.empty() && !any_match(include, relative)) return std::nullopt;
    return std::string(relative);
}

}  // namespace quarn::core
