#pragma once
// Writing helpers shared by the record writers. Internal to the records'
// .cpp files: it pulls in the full nlohmann header.

#include "db/project_record.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace vo::api::detail {

// The value, or null: the UI form writes every key.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return nlohmann::ordered_json(*value);
}

// Adds the key only when there is a value: request bodies never carry null.
template <typename J, typename T>
void put_if(J& body, std::string_view key, const std::optional<T>& value) {
    if (value) body[std::string(key)] = *value;
}

// A variable-name -> method map as its JSON object of method names.
inline nlohmann::ordered_json methods_json(const db::EnvVarMethods& methods) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, method] : methods) out[name] = std::string(db::to_string(method));
    return out;
}

}  // namespace vo::api::detail
