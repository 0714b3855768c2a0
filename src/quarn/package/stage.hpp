#pragma once
// The manifest's `stage` table: what a build of the package runs first
// (`prepack`), which files it takes (`include`, `exclude`), where files land
// per target platform (`platform`) and named variants of these rules
// (`profile`). The library only reads, merges and writes these rules; the
// packer acts on them.

#include "quarn/package/ordered_map.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::package {

// One placement: files matching the glob `from` go to `to` inside the
// archive (a folder when it ends in '/' or is "." / "./", else an exact path).
struct PlaceRule {
    std::string from;
    std::string to;

    // A `place` array: tables with `from` and `to`, or arrays of the two.
    // Any `to` reads; whatever writes under it judges it (`stage_path_refusal`).
    [[nodiscard]] static TomlResult<std::vector<PlaceRule>> read_list(const TomlValue& value);

    friend bool operator==(const PlaceRule&, const PlaceRule&) = default;
};

struct StagePlatformRules {
    std::vector<PlaceRule> place;
    friend bool operator==(const StagePlatformRules&, const StagePlatformRules&) = default;
};

// Platform name -> rules. Keys are kept exactly as written, even names that
// are no platform; a read fills the map in ascending byte order of the keys.
struct PlatformStaging {
    OrderedMap<StagePlatformRules> entries;

    [[nodiscard]] bool empty() const { return entries.empty(); }
    [[nodiscard]] static TomlResult<PlatformStaging> read(const TomlValue& value);
    friend bool operator==(const PlatformStaging&, const PlatformStaging&) = default;
};

struct StageProfileRules {
    std::vector<std::string> prepack;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    PlatformStaging platform;
    friend bool operator==(const StageProfileRules&, const StageProfileRules&) = default;
};

// Profile name -> rules, in ascending byte order of the names after a read.
struct ProfileStaging {
    OrderedMap<StageProfileRules> entries;

    [[nodiscard]] bool empty() const { return entries.empty(); }
    [[nodiscard]] static TomlResult<ProfileStaging> read(const TomlValue& value);
    friend bool operator==(const ProfileStaging&, const ProfileStaging&) = default;
};

// A default-constructed value is the table of a manifest without `stage`.
struct StageConfig {
    std::optional<std::string> output_dir;
    std::vector<std::string> prepack;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    PlatformStaging platform;
    ProfileStaging profile;

    [[nodiscard]] bool empty() const {
        return !output_dir && prepack.empty() && include.empty() && exclude.empty() && platform.empty() &&
               profile.empty();
    }

    // The table, or an array of its six fields in order (extra values are
    // ignored). Any `output_dir` reads, so a manifest other tools accept
    // always loads; the packer does not read it.
    [[nodiscard]] static TomlResult<StageConfig> read(const TomlValue& value);

    // The rules a build of profile `name` uses: the profile's non-empty
    // `prepack` replaces the base's, its `include`/`exclude` are appended, its
    // platform rules are appended to the same key's rules (new keys go last).
    // An unknown name gives the base. The result never carries profiles.
    [[nodiscard]] StageConfig resolved_for_profile(std::string_view name) const;

    friend bool operator==(const StageConfig&, const StageConfig&) = default;
};

// True when `path` is absolute (POSIX root, Windows root or drive) or has a
// ".." component, so that joining it under a folder could leave that folder.
[[nodiscard]] bool stage_path_escapes(std::string_view path);
// For a stage destination (`output_dir`, a place `to`) that escapes: "stage
// path must be relative and stay inside the output folder: {path}".
[[nodiscard]] std::optional<std::string> stage_path_refusal(std::string_view path);

// Writes the `stage` table and its `platform`/`profile` sub-tables; nothing
// at all for an empty table, and no key for an empty list or map.
void write_stage(TomlEmitter& doc, const StageConfig& stage);

}  // namespace quarn::package
