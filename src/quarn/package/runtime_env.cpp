/*
 * Reads and writes the manifest's runtime table of environment variables. read_table walks the map
 * and has ManifestEnvEntry::read turn each value into an entry, stopping with the first error;
 * write_field does the reverse. Method names come from one array in both directions.
 */
#include "quarn/package/runtime_env.hpp"

namespace quarn::package {

namespace {
// Positions equal the EnvMethod values: "prepend" is at 1, which is Prepend. Reading casts the
// index and writing uses the enum as index, so both orders must change together.
constexpr std::string_view kEnvMethodNames[] = {"set", "prepend", "append"};
}  // namespace

std::string_view env_method_name(EnvMethod method) { return kEnvMethodNames[static_cast<std::size_t>(method)]; }

TomlResult<ManifestEnvEntry> ManifestEnvEntry::read(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"method", true}, {"value"}, {"required"}};
    static constexpr RecordShape kShape{"struct ManifestEnvEntry", kFields};
    ManifestEnvEntry out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: {
                auto i = read_unit_variant(v, kEnvMethodNames);
                if (!i) return std::unexpected(std::move(i.error()));
                out.method = static_cast<EnvMethod>(*i);
                return {};
            }
            case 1: return assign(out.value, read_env_value(v));
            default: return assign(out.required, read_bool(v));
        }
    });
    // A fault in any field discards the partly filled entry and passes the error on.
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<OrderedMap<ManifestEnvEntry>> ManifestEnvEntry::read_table(const TomlValue& value) {
    OrderedMap<ManifestEnvEntry> out;
    auto ok = read_map(value, [&](const std::string& name, const TomlValue& v) -> TomlResult<void> {
        auto entry = ManifestEnvEntry::read(v);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.insert(name, std::move(*entry));
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

void ManifestEnvEntry::write_field(TomlEmitter& doc, const OrderedMap<ManifestEnvEntry>& runtime) {
    // Goes by key, so the output does not depend on the order in which entries were inserted.
    for (const auto* item : runtime.by_key()) {
        const auto& [name, entry] = *item;
        const auto table = doc.begin_table({"runtime", name});
        doc.add_line(table, "method", toml_string(env_method_name(entry.method)));
        if (entry.value) write_env_value_field(doc, table, "value", *entry.value);
        // False is the default, so it is left out. An entry read with `required = false` is
        // written without the key and reads back equal.
        if (entry.required) doc.add_line(table, "required", toml_bool(true));
    }
}

}  // namespace quarn::package
