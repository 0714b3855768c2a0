/*
 * Reads operator declarations from parsed TOML and writes them back as TOML. read_list applies
 * OperatorDecl::read to each element, which in turn uses read_kind and OperatorSource::read for
 * the fields that are not plain strings. write_operators goes the other way and leaves out
 * optional fields that are unset, so they are unset again when read.
 */
#include "quarn/package/operators.hpp"

namespace quarn::package {

namespace {

// Indexed by OperatorKind in one direction and cast back to it in the other, so the order must
// match the enumerators.
constexpr std::string_view kKindNames[] = {"hda", "dso"};

TomlResult<OperatorKind> read_kind(const TomlValue& value) {
    auto index = read_unit_variant(value, kKindNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<OperatorKind>(*index);
}

}  // namespace

std::string_view operator_kind_name(OperatorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

TomlResult<OperatorSource> OperatorSource::read(const TomlValue& value) {
    if (value.kind == TomlValue::Kind::String) return OperatorSource{value.text};
    if (value.kind == TomlValue::Kind::Table) {
        OrderedMap<std::string> map;
        bool fits = true;
        for (const auto& e : value.entries) {
            if (e.value.kind != TomlValue::Kind::String) {
                // One value that is not a string rejects the whole table, and the entries gathered
                // so far are discarded. An empty table fits and gives an empty map.
                fits = false;
                break;
            }
            map.insert(e.key, e.value.text);
        }
        if (fits) return OperatorSource{std::move(map)};
    }
    return std::unexpected(untagged_mismatch("OperatorSource", value));
}

std::string OperatorSource::toml_value() const {
    if (const auto* t = text()) return toml_string(*t);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, v] : std::get<OrderedMap<std::string>>(value)) entries.emplace_back(k, toml_string(v));
    return toml_inline_table(entries);
}

TomlResult<OperatorDecl> OperatorDecl::read(const TomlValue& value) {
    static constexpr RecordField kFields[] = {
        {"kind", true}, {"type_name", true}, {"category", true}, {"label"}, {"tab_submenu"}, {"icon"}, {"source"},
    };
    static constexpr RecordShape kShape{"struct OperatorDecl", kFields, UnknownKeys::Reject, Positional::IgnoreExtra};
    OperatorDecl out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        // Cases follow the order of kFields, which is also the order of values in the array form;
        // moving a field changes what such an array means.
        switch (field) {
            case 0: return assign(out.kind, read_kind(v));
            case 1: return assign(out.type_name, read_string(v));
            case 2: return assign(out.category, read_string(v));
            case 3: return assign(out.label, read_string(v));
            case 4: return assign(out.tab_submenu, read_string(v));
            case 5: return assign(out.icon, read_string(v));
            default: return assign(out.source, OperatorSource::read(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<std::vector<OperatorDecl>> OperatorDecl::read_list(const TomlValue& value) {
    return read_seq<OperatorDecl>(value, [](const TomlValue& v) { return OperatorDecl::read(v); });
}

void write_operators(TomlEmitter& doc, const std::vector<OperatorDecl>& operators, TomlEmitter::TableId parent) {
    // Without elements there is no table header to carry the name, so the empty list is written as
    // a plain key.
    if (operators.empty()) {
        doc.add_line(parent, "operators", "[]");
        return;
    }
    auto path = doc.path(parent);
    path.emplace_back("operators");
    for (const auto& op : operators) {
        const auto element = doc.begin_array_table(path);
        doc.add_line(element, "kind", toml_string(operator_kind_name(op.kind)));
        doc.add_line(element, "type_name", toml_string(op.type_name));
        doc.add_line(element, "category", toml_string(op.category));
        if (op.label) doc.add_line(element, "label", toml_string(*op.label));
        if (op.tab_submenu) doc.add_line(element, "tab_submenu", toml_string(*op.tab_submenu));
        if (op.icon) doc.add_line(element, "icon", toml_string(*op.icon));
        if (!op.source) continue;
        if (const auto* map = op.source->map()) {
            // In TOML, [operators.source] belongs to the latest [[operators]] element, so it is
            // begun before the loop starts the next one. The path is copied because later elements
            // still need it without the extra part.
            auto source_path = path;
            source_path.emplace_back("source");
            const auto table = doc.begin_table(std::move(source_path));
            for (const auto& [k, v] : *map) doc.add_line(table, k, toml_string(v));
        } else {
            // Only a string source gets here, since maps took the branch above; the inline table
            // form of toml_value() is not used by this writer.
            doc.add_line(element, "source", op.source->toml_value());
        }
    }
}

}  // namespace quarn::package
