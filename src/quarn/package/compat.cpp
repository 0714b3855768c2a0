/*
 * Reads a package's compatibility table from TOML, writes it back and answers questions about it.
 * read_compat passes each key's value to the reader for that key, and the first error ends the
 * read. write_compat leaves out whatever is unset, so an empty config begins no table.
 */
#include "quarn/package/compat.hpp"

namespace quarn::package {

std::optional<std::string> CompatConfig::houdini_min() const {
    if (!houdini) return std::nullopt;
    return env_value::houdini_req_lower_bound(houdini->text());
}

// False for an empty list and for one holding only Universal; a single other platform is enough
// for true.
bool CompatConfig::declares_native_platforms() const {
    for (auto p : platforms) {
        if (p != Platform::Universal) return true;
    }
    return false;
}

TomlResult<HoudiniRange> read_houdini_range(const TomlValue& value) {
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    auto range = HoudiniRange::parse(*text);
    // The range parser sees only the text, so its message is tied to the TOML value here.
    if (!range) return std::unexpected(at_value(TomlError(range.error().message()), value));
    return *range;
}

TomlResult<std::vector<Platform>> read_platform_list(const TomlValue& value) {
    return read_seq<Platform>(value, [](const TomlValue& item) -> TomlResult<Platform> {
        auto text = read_string(item);
        if (!text) return std::unexpected(std::move(text.error()));
        auto platform = Platform::from_str(*text);
        if (!platform) return std::unexpected(at_value(TomlError(platform.error()), item));
        return *platform;
    });
}

TomlResult<CompatConfig> read_compat(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"houdini"}, {"platforms"}};
    // Only a table: an array of values in field order is no compat table.
    static constexpr RecordShape kShape{"struct CompatConfig", kFields, UnknownKeys::Reject, Positional::None};
    CompatConfig out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        // `field` is the position in kFields: 0 is "houdini", 1 is "platforms". Reordering or
        // extending that array means changing this dispatch too.
        if (field == 0) return assign(out.houdini, read_houdini_range(v));
        return assign(out.platforms, read_platform_list(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

void write_compat(TomlEmitter& doc, const CompatConfig& compat) {
    if (compat.empty()) return;
    const auto table = doc.begin_table({"compat"});
    if (compat.houdini) doc.add_line(table, "houdini", toml_string(compat.houdini->text()));
    // A missing key leaves the list empty on reading, so leaving it out here loses nothing.
    if (!compat.platforms.empty()) {
        std::vector<std::string> names;
        for (auto p : compat.platforms) names.push_back(toml_string(p.name()));
        doc.add_line(table, "platforms", toml_array(names));
    }
}

}  // namespace quarn::package
