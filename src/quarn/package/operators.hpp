#pragma once
// The manifest's `operators` list: the Houdini operators a package declares.
// Kept as data; nothing here checks or acts on the texts.

#include "quarn/package/ordered_map.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::package {

enum class OperatorKind { Hda, Dso };

// "hda" / "dso"
[[nodiscard]] std::string_view operator_kind_name(OperatorKind kind);

// A string, or a table of strings (any keys, kept in insertion order).
struct OperatorSource {
    std::variant<std::string, OrderedMap<std::string>> value;

    [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&value); }
    [[nodiscard]] const OrderedMap<std::string>* map() const { return std::get_if<OrderedMap<std::string>>(&value); }

    // Any other shape: "data did not match any variant of untagged enum OperatorSource".
    [[nodiscard]] static TomlResult<OperatorSource> read(const TomlValue& value);
    // A TOML string, or an inline table in map order.
    [[nodiscard]] std::string toml_value() const;

    friend bool operator==(const OperatorSource&, const OperatorSource&) = default;
};

struct OperatorDecl {
    OperatorKind kind = OperatorKind::Hda;
    std::string type_name;
    std::string category;
    std::optional<std::string> label;
    std::optional<std::string> tab_submenu;
    std::optional<std::string> icon;
    std::optional<OperatorSource> source;

    // A table, or an array of the seven fields in order (at least the three
    // required ones; values past the seventh are ignored).
    [[nodiscard]] static TomlResult<OperatorDecl> read(const TomlValue& value);
    // The whole `operators` array, in file order.
    [[nodiscard]] static TomlResult<std::vector<OperatorDecl>> read_list(const TomlValue& value);

    friend bool operator==(const OperatorDecl&, const OperatorDecl&) = default;
};

// One `[[operators]]` table per declaration under `parent` (a map source as
// its `[operators.source]` sub-table). Manifest writers skip an empty list;
// called with one anyway it writes `operators = []`.
void write_operators(TomlEmitter& doc, const std::vector<OperatorDecl>& operators,
                     TomlEmitter::TableId parent = TomlEmitter::kRoot);

}  // namespace quarn::package
