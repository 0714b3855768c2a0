/*
 * Converts the manifest's package table between TOML and PackageInfo. Reading goes through
 * read_record, which hands each field to a callback by its index in a field table; writing adds
 * the same keys in the same order to a TomlEmitter. Path text must pass PackagePath::create, while
 * version and the other texts are stored as read.
 */
#include "quarn/package/package_info.hpp"

namespace quarn::package {

namespace {

TomlResult<PackagePath> read_package_path(const TomlValue& value) {
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    auto path = PackagePath::create(std::move(*text));
    // The path error is restated as a TomlError tied to this value, so a badly formed path reaches
    // the caller like any other TOML error.
    if (!path) return std::unexpected(at_value(TomlError(path.error().message()), value));
    return *path;
}

}  // namespace

TomlResult<PackageInfo> PackageInfo::read(const TomlValue& value) {
    static constexpr RecordField kFields[] = {
        {"path", true}, {"name", true}, {"version", true}, {"description"},   {"authors"},  {"license"},
        {"readme"},     {"homepage"},   {"repository"},    {"documentation"}, {"keywords"}, {"categories"},
    };
    // Only a table: an array of values in field order is no package table.
    static constexpr RecordShape kShape{"struct PackageInfo", kFields, UnknownKeys::Reject, Positional::None};
    // PackagePath has no default constructor, so `out` starts with the valid placeholder path from
    // the struct until field 0 overwrites it.
    PackageInfo out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        // The case numbers are positions in kFields, and `default` stands for 11, categories.
        // Reordering or inserting a field means renumbering the cases.
        switch (field) {
            case 0: return assign(out.path, read_package_path(v));
            case 1: return assign(out.name, read_string(v));
            case 2: return assign(out.version, read_string(v));
            case 3: return assign(out.description, read_string(v));
            case 4: return assign(out.authors, read_string_seq(v));
            case 5: return assign(out.license, read_string(v));
            case 6: return assign(out.readme, read_string(v));
            case 7: return assign(out.homepage, read_string(v));
            case 8: return assign(out.repository, read_string(v));
            case 9: return assign(out.documentation, read_string(v));
            case 10: return assign(out.keywords, read_string_seq(v));
            default: return assign(out.categories, read_string_seq(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

void write_package_info(TomlEmitter& doc, const PackageInfo& info) {
    const auto t = doc.begin_table({"package"});
    auto optional = [&](std::string_view key, const std::optional<std::string>& v) {
        // Presence decides, not content: a description read as "" is written back as "".
        if (v) doc.add_line(t, key, toml_string(*v));
    };
    auto list = [&](std::string_view key, const std::vector<std::string>& v) {
        // An empty list leaves no line. After reading, `authors = []` and a missing key are both
        // an empty vector, so the difference is not kept.
        if (!v.empty()) doc.add_line(t, key, toml_array(toml_strings(v)));
    };
    doc.add_line(t, "path", toml_string(info.path.str()));
    doc.add_line(t, "name", toml_string(info.name));
    doc.add_line(t, "version", toml_string(info.version));
    optional("description", info.description);
    list("authors", info.authors);
    optional("license", info.license);
    optional("readme", info.readme);
    optional("homepage", info.homepage);
    optional("repository", info.repository);
    optional("documentation", info.documentation);
    list("keywords", info.keywords);
    list("categories", info.categories);
}

}  // namespace quarn::package
