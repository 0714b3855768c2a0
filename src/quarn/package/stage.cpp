/*
 * Reads the `stage` table from parsed TOML, merges one profile into the base rules and writes the
 * table back through a TomlEmitter. Reading is nested: StageConfig::read hands `platform` and
 * `profile` to their own readers, and a profile's rules go through PlatformStaging::read again, so
 * both levels accept the same platform shape. A failure at any depth comes back as an unexpected
 * TomlResult, and no partly filled value is returned. Writing follows the same nesting, with each
 * level extending its parent's path. The two path checks stand apart, as neither the readers nor
 * the writers here call them.
 */
#include "quarn/package/stage.hpp"

#include <fmt/format.h>

namespace quarn::package {

namespace {

TomlResult<PlaceRule> read_place_rule(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"from", true}, {"to", true}};
    static constexpr RecordShape kShape{"struct PlaceRule", kFields, UnknownKeys::Reject, Positional::RejectExtra};
    PlaceRule out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        // `field` is the position in kFields, so the list and this test have to change together.
        if (field == 0) return assign(out.from, read_string(v));
        return assign(out.to, read_string(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<StagePlatformRules> read_platform_rules(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"place"}};
    static constexpr RecordShape kShape{"struct StagePlatformRules", kFields, UnknownKeys::Reject,
                                        Positional::RejectExtra};
    StagePlatformRules out;
    auto ok = read_record(value, kShape, [&](std::size_t, const TomlValue& v) -> TomlResult<void> {
        return assign(out.place, PlaceRule::read_list(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<StageProfileRules> read_profile_rules(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"prepack"}, {"include"}, {"exclude"}, {"platform"}};
    static constexpr RecordShape kShape{"struct StageProfileRules", kFields, UnknownKeys::Reject,
                                        Positional::RejectExtra};
    StageProfileRules out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        // The case numbers follow kFields, and `default` takes its last entry, `platform`. A field
        // added to the list would also land in `default` until it gets a case of its own.
        switch (field) {
            case 0: return assign(out.prepack, read_string_seq(v));
            case 1: return assign(out.include, read_string_seq(v));
            case 2: return assign(out.exclude, read_string_seq(v));
            default: return assign(out.platform, PlatformStaging::read(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// A table of named entries; a date-time (a map to the reader) is no table.
template <class Rules>
TomlResult<OrderedMap<Rules>> read_named(const TomlValue& value, std::string_view expecting,
                                         TomlResult<Rules> (*read_rules)(const TomlValue&)) {
    if (value.kind != TomlValue::Kind::Table) return std::unexpected(invalid_type(value, expecting));
    OrderedMap<Rules> out;
    auto ok = read_map(value, [&](const std::string& key, const TomlValue& v) -> TomlResult<void> {
        auto rules = read_rules(v);
        if (!rules) return std::unexpected(std::move(rules.error()));
        out.insert(key, std::move(*rules));
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// A failure inside `platform` or `profile` is reported at that value as a
// whole, the way the manifest's readers always have.
template <class T>
TomlResult<void> assign_at_whole(T& slot, TomlResult<T>&& result, const TomlValue& value) {
    // `value` has to be the one `result` was read from; both calls in StageConfig::read pass the
    // same `v` twice. On failure `slot` keeps what it had.
    if (!result) {
        auto error = std::move(result.error());
        error.set_span(value.span);
        return std::unexpected(std::move(error));
    }
    slot = std::move(*result);
    return {};
}

void add_list(TomlEmitter& doc, TomlEmitter::TableId table, std::string_view key,
              const std::vector<std::string>& list) {
    // toml_array takes finished TOML text, so the strings are quoted and escaped first.
    if (!list.empty()) doc.add_line(table, key, toml_array(toml_strings(list)));
}

// Takes the path by value, so the caller's path stays as it was and can serve for the next
// sibling: {"stage"} and "platform" give {"stage", "platform"}.
std::vector<std::string> child(std::vector<std::string> path, std::string key) {
    path.push_back(std::move(key));
    return path;
}

// Tables are begun here without lines, and TomlEmitter::finish drops such a header when a deeper
// table implies it. A key `linux` with one rule therefore prints just
// `[[stage.platform.linux.place]]`, while a key without rules still prints
// `[stage.platform.linux]` and is not lost.
void write_platforms(TomlEmitter& doc, const std::vector<std::string>& parent, const PlatformStaging& platforms) {
    const auto base = child(parent, "platform");
    doc.begin_table(base);
    for (const auto* item : platforms.entries.by_key()) {
        const auto& [key, rules] = *item;
        const auto entry = child(base, key);
        doc.begin_table(entry);
        for (const auto& rule : rules.place) {
            // Each rule opens its own array element, which keeps the order of the rules and any
            // duplicates.
            const auto element = doc.begin_array_table(child(entry, "place"));
            doc.add_line(element, "from", toml_string(rule.from));
            doc.add_line(element, "to", toml_string(rule.to));
        }
    }
}

void write_profiles(TomlEmitter& doc, const std::vector<std::string>& parent, const ProfileStaging& profiles) {
    const auto base = child(parent, "profile");
    doc.begin_table(base);
    for (const auto* item : profiles.entries.by_key()) {
        const auto& [name, rules] = *item;
        const auto path = child(base, name);
        const auto table = doc.begin_table(path);
        add_list(doc, table, "prepack", rules.prepack);
        add_list(doc, table, "include", rules.include);
        add_list(doc, table, "exclude", rules.exclude);
        // Without this test an empty map would still print a bare `platform` header, because a
        // table with neither lines nor children is written out.
        if (!rules.platform.empty()) write_platforms(doc, path, rules.platform);
    }
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Works on the text alone, so `a/../b` counts as escaping although it would end up inside the
// folder. Both kinds of slash count on every system, which gives a manifest the same answer
// everywhere. An empty path does not escape.
bool stage_path_escapes(std::string_view path) {
    if (path.starts_with('/') || path.starts_with('\\')) return true;
    // A drive letter counts even without a slash after it: on Windows `C:out` is relative to the
    // current folder of drive C, not to the output folder.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return true;
    }
    std::size_t start = 0;
    // Compares whole components, so `..` matches but `..a` does not. With `<=`, a trailing slash
    // gives one last empty part: for `a/` the second round starts at 2, the size of the path,
    // where substr is still valid, and then breaks.
    while (start <= path.size()) {
        const auto end = path.find_first_of("/\\", start);
        const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// A value here means refusal and holds the message to show; nullopt means the path is accepted.
std::optional<std::string> stage_path_refusal(std::string_view path) {
    if (!stage_path_escapes(path)) return std::nullopt;
    return fmt::format("stage path must be relative and stay inside the output folder: {}", path);
}

TomlResult<std::vector<PlaceRule>> PlaceRule::read_list(const TomlValue& value) {
    return read_seq<PlaceRule>(value, read_place_rule);
}

TomlResult<PlatformStaging> PlatformStaging::read(const TomlValue& value) {
    auto entries = read_named<StagePlatformRules>(value, "struct PlatformStaging", read_platform_rules);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return PlatformStaging{std::move(*entries)};
}

TomlResult<ProfileStaging> ProfileStaging::read(const TomlValue& value) {
    auto entries = read_named<StageProfileRules>(value, "struct ProfileStaging", read_profile_rules);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return ProfileStaging{std::move(*entries)};
}

TomlResult<StageConfig> StageConfig::read(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"output_dir"}, {"prepack"},  {"include"},
                                              {"exclude"},    {"platform"}, {"profile"}};
    static constexpr RecordShape kShape{"struct StageConfig", kFields, UnknownKeys::Reject, Positional::IgnoreExtra};
    StageConfig out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        // The numbers follow kFields, which is also the order of the array form, so moving an
        // entry would change what manifests in that form mean.
        switch (field) {
            case 0: return assign(out.output_dir, read_string(v));
            case 1: return assign(out.prepack, read_string_seq(v));
            case 2: return assign(out.include, read_string_seq(v));
            case 3: return assign(out.exclude, read_string_seq(v));
            case 4: return assign_at_whole(out.platform, PlatformStaging::read(v), v);
            default: return assign_at_whole(out.profile, ProfileStaging::read(v), v);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

StageConfig StageConfig::resolved_for_profile(std::string_view name) const {
    // Initialised by position, so the values must keep the member order of StageConfig. The final
    // `{}` is what leaves the profiles out.
    StageConfig out{output_dir, prepack, include, exclude, platform, {}};
    const auto* rules = profile.entries.find(name);
    if (!rules) return out;
    // An empty list means "keep the base's", so a profile cannot clear `prepack`.
    if (!rules->prepack.empty()) out.prepack = rules->prepack;
    // Nothing is deduplicated: base {"a"} with profile {"a", "b"} gives {"a", "a", "b"}.
    append(out.include, rules->include);
    append(out.exclude, rules->exclude);
    for (const auto& [key, extra] : rules->platform.entries) {
        // The lookup is in `out`, the copy, so the base config stays unchanged. If the base has
        // one rule for a key and the profile two, the result has three, with the base's first.
        if (auto* existing = out.platform.entries.find(key)) {
            existing->place.insert(existing->place.end(), extra.place.begin(), extra.place.end());
        } else {
            out.platform.entries.insert(key, extra);
        }
    }
    return out;
}

void write_stage(TomlEmitter& doc, const StageConfig& stage) {
    // Needed because the table begun below would otherwise print a lone `[stage]` header.
    if (stage.empty()) return;
    const std::vector<std::string> path{"stage"};
    const auto table = doc.begin_table(path);
    if (stage.output_dir) doc.add_line(table, "output_dir", toml_string(*stage.output_dir));
    add_list(doc, table, "prepack", stage.prepack);
    add_list(doc, table, "include", stage.include);
    add_list(doc, table, "exclude", stage.exclude);
    if (!stage.platform.empty()) write_platforms(doc, path, stage.platform);
    if (!stage.profile.empty()) write_profiles(doc, path, stage.profile);
}

}  // namespace quarn::package
