/*
 * Reads and writes the manifest's registries list. read_list applies RegistryConfig::read to each
 * element, and write_registries emits the same three keys. One name table serves both directions
 * for the registry type.
 */
#include "quarn/package/registry_config.hpp"

namespace quarn::package {

namespace {
// Indexed by RegistryType: "git" is found at 1 and cast to Git, so the order here must follow the
// enum.
constexpr std::string_view kTypeNames[] = {"api", "git"};
}  // namespace

std::string_view registry_type_name(RegistryType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

TomlResult<RegistryType> read_registry_type(const TomlValue& value) {
    auto index = read_unit_variant(value, kTypeNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<RegistryType>(*index);
}

TomlResult<RegistryConfig> RegistryConfig::read(const TomlValue& value) {
    // The order fixes the case numbers below and also the order of values in the array form.
    static constexpr RecordField kFields[] = {{"name", true}, {"url", true}, {"type", true}};
    static constexpr RecordShape kShape{"struct RegistryConfig", kFields};
    RegistryConfig out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: return assign(out.name, read_string(v));
            case 1: return assign(out.url, read_string(v));
            default: return assign(out.type, read_registry_type(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<std::vector<RegistryConfig>> RegistryConfig::read_list(const TomlValue& value) {
    return read_seq<RegistryConfig>(value, [](const TomlValue& v) { return RegistryConfig::read(v); });
}

void write_registries(TomlEmitter& doc, const std::vector<RegistryConfig>& registries) {
    for (const auto& r : registries) {
        // Begun inside the loop so that each registry gets its own table; its three lines go to
        // that table's handle.
        const auto table = doc.begin_array_table({"registries"});
        doc.add_line(table, "name", toml_string(r.name));
        doc.add_line(table, "url", toml_string(r.url));
        doc.add_line(table, "type", toml_string(registry_type_name(r.type)));
    }
}

}  // namespace quarn::package
