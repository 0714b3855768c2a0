#pragma once
// Writes values as nlohmann trees: records with a field list (fields.hpp) as
// objects of their keys, std::optional as the value or null, vectors as arrays,
// string maps as objects, anything else through nlohmann's own conversions (a
// type's `to_json`). Objects come out with sorted keys, as nlohmann::json keeps them.
//
//   nlohmann::json j = json::write_value(config);   // {"baseUrl": …, "enabled": …, …}
//
// Writing builds the tree only; text that is not UTF-8 fails later, in dump().

#include "foundation/json/fields.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vo::foundation::json {

template <typename T>
nlohmann::json write_value(const T& value) {
    if constexpr (HasFieldList<T>) {
        nlohmann::json out = nlohmann::json::object();
        for_each_key<T>([&](const auto& entry) {
            const auto& member = value.*entry.member;
            if constexpr (detail::is_optional<std::decay_t<decltype(member)>>::value)
                if (entry.writing == Writing::LeftOutWhenEmpty && !member) return;
            out[std::string(entry.key)] = write_value(member);
        });
        return out;
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? write_value(*value) : nlohmann::json(nullptr);
    } else if constexpr (detail::is_vector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(write_value(item));
        return out;
    } else if constexpr (detail::is_string_map<T>::value) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, item] : value) out[k] = write_value(item);
        return out;
    } else {
        return nlohmann::json(value);
    }
}

}  // namespace vo::foundation::json
