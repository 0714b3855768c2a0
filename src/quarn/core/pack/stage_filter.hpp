#pragma once
// The manifest's stage rules compiled for one pack: which files go in and
// where each lands inside the archive.

#include "quarn/core/pack/glob.hpp"
#include "quarn/core/pack/pack_error.hpp"
#include "quarn/package/platform.hpp"
#include "quarn/package/stage.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core {

struct CompiledPlaceRule {
    Glob pattern;
    std::string target;        // "" is the archive root
    bool into_folder = false;  // keep the file's own name under `target`
};

// Each pattern in the stage dialect, untrimmed; the first bad one fails.
[[nodiscard]] std::expected<std::vector<Glob>, PackError> compile_patterns(std::span<const std::string> patterns);

struct StageFilter {
    std::vector<Glob> include;
    std::vector<Glob> exclude;
    std::vector<CompiledPlaceRule> place;
    std::vector<Glob> other_platform_sources;

    // Without a platform the `platform` table plays no part. A `to` that is
    // empty, absolute or climbs out with ".." is refused.
    [[nodiscard]] static std::expected<StageFilter, PackError> make(const package::StageConfig& stage,
                                                                    std::optional<package::Platform> platform);

    // Where the file at `relative` goes in the archive; none leaves it out.
    [[nodiscard]] std::optional<std::string> archive_path_for(std::string_view relative) const;
};

}  // namespace quarn::core
