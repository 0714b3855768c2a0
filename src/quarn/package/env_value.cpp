/*
 * Converts between TOML and values that may depend on a condition. Reading goes from the value to
 * its branches to each branch's condition, and a fault at a lower level makes the whole value fail
 * with one general mismatch. Writing has two layouts, inline text and array tables, which share
 * condition_fields so that both give a condition the same keys and quoting. The name tables serve
 * both directions, linking enum values to their text by position.
 */
#include "quarn/package/env_value.hpp"

#include "quarn/package/compat.hpp"

namespace quarn::package {

namespace {

// Positions must follow the enumerators of OsKey, since the index is cast both ways: "macos" is
// found at 1 and becomes OsKey::Macos, which os_key_name turns back into entry 1.
constexpr std::string_view kOsNames[] = {"linux", "macos", "windows"};
// Tied in the same way to InstallSource: 0 is Dev, 1 is Registry.
constexpr std::string_view kSourceNames[] = {"dev", "registry"};

// Inside an untagged value only the string form of a name is accepted.
TomlResult<std::size_t> read_name(const TomlValue& value, std::span<const std::string_view> names) {
    if (value.kind != TomlValue::Kind::String) return std::unexpected(invalid_type(value, "variant identifier"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == value.text) return i;
    }
    return std::unexpected(at_value(unknown_variant(value.text, names), value));
}

// Unknown keys are rejected here, though branches ignore them. Otherwise a misspelt `{ oss =
// "linux" }` would read as an empty condition and make its branch unconditional.
TomlResult<Condition> read_condition(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"houdini"}, {"os"}, {"python"}, {"install_source"}};
    static constexpr RecordShape kShape{"struct Condition", kFields, UnknownKeys::Reject, Positional::RejectExtra};
    Condition out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: return assign(out.houdini, read_houdini_range(v));
            case 1: {
                auto i = read_name(v, kOsNames);
                if (!i) return std::unexpected(std::move(i.error()));
                out.os = static_cast<OsKey>(*i);
                return {};
            }
            case 2: return assign(out.python, read_string(v));
            default: {
                auto i = read_name(v, kSourceNames);
                if (!i) return std::unexpected(std::move(i.error()));
                out.install_source = static_cast<InstallSource>(*i);
                return {};
            }
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Without `when` the condition stays empty, which makes the branch unconditional; `set` is the key
// that must be there.
TomlResult<EnvValueBranch> read_branch(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"when"}, {"set", true}};
    static constexpr RecordShape kShape{"struct EnvValueBranch", kFields, UnknownKeys::Ignore, Positional::RejectExtra};
    EnvValueBranch out;
    auto ok = read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        if (field == 0) return assign(out.when, read_condition(v));
        return assign(out.set, read_string(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// The second of each pair is finished TOML text, already quoted, so callers must not quote it
// again.
std::vector<std::pair<std::string, std::string>> condition_fields(const Condition& c) {
    std::vector<std::pair<std::string, std::string>> out;
    if (c.houdini) out.emplace_back("houdini", toml_string(c.houdini->text()));
    if (c.os) out.emplace_back("os", toml_string(os_key_name(*c.os)));
    if (c.python) out.emplace_back("python", toml_string(*c.python));
    if (c.install_source) out.emplace_back("install_source", toml_string(install_source_name(*c.install_source)));
    return out;
}

}  // namespace

std::string_view os_key_name(OsKey os) { return kOsNames[static_cast<std::size_t>(os)]; }

std::string_view install_source_name(InstallSource source) { return kSourceNames[static_cast<std::size_t>(source)]; }

TomlResult<EnvValue> read_env_value(const TomlValue& value) {
    if (value.kind == TomlValue::Kind::String) return EnvValue{value.text};
    if (value.kind == TomlValue::Kind::Array) {
        std::vector<EnvValueBranch> branches;
        // One unreadable branch rejects the whole array; keeping the others would change which
        // text applies. An empty array has nothing to fail and gives a value with zero branches.
        bool fits = true;
        for (const auto& item : value.items) {
            auto branch = read_branch(item);
            if (!branch) {
                fits = false;
                break;
            }
            branches.push_back(std::move(*branch));
        }
        if (fits) return EnvValue{std::move(branches)};
    }
    return std::unexpected(untagged_mismatch("EnvValue", value));
}

std::string env_value_inline(const EnvValue& value) {
    if (const auto* plain = value.plain()) return toml_string(*plain);
    std::vector<std::string> items;
    for (const auto& b : std::get<std::vector<EnvValueBranch>>(value.value)) {
        std::vector<std::pair<std::string, std::string>> entries;
        // An empty condition is left out, and reads back as the same empty condition.
        if (!b.when.empty()) entries.emplace_back("when", toml_inline_table(condition_fields(b.when)));
        entries.emplace_back("set", toml_string(b.set));
        items.push_back(toml_inline_table(entries));
    }
    return toml_inline_array(items);
}

void write_env_value_field(TomlEmitter& doc, TomlEmitter::TableId table, std::string_view key, const EnvValue& value) {
    const auto* branches = value.branches();
    // With no branches there would be no `[[P.key]]` table to write and the key would vanish, so
    // the empty list goes out as an inline array.
    if (!branches || branches->empty()) {
        doc.add_line(table, key, env_value_inline(value));
        return;
    }
    auto path = doc.path(table);
    path.emplace_back(key);
    for (const auto& b : *branches) {
        const auto element = doc.begin_array_table(path);
        // `set` comes before `when` here, the reverse of the inline layout, because in TOML lines
        // below the `[P.key.when]` header belong to that table.
        doc.add_line(element, "set", toml_string(b.set));
        if (b.when.empty()) continue;
        auto when_path = path;
        when_path.emplace_back("when");
        // TOML attaches `[P.key.when]` to the latest `[[P.key]]` element, so this table must begin
        // before the next element does.
        const auto when = doc.begin_table(std::move(when_path));
        for (auto& [k, v] : condition_fields(b.when)) doc.add_line(when, k, std::move(v));
    }
}

}  // namespace quarn::package
