#pragma once
// The command and event catalogue in the JSON form the UI's typed bindings are
// generated from (ui/bindings/catalogue.json).

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vo::commands::table {
struct TypeDesc;
}

namespace vo::ipc {

using commands::table::TypeDesc;

// The TypeScript type expression of a type description ("string[]", "T | null").
[[nodiscard]] std::string typescript_type(const TypeDesc& type);

// {"commands": [...], "events": [...], "types": {...}}.
[[nodiscard]] nlohmann::json catalogue_json();

}  // namespace vo::ipc
