#pragma once
// Writes values as nlohmann trees: records with a field list (fields.hpp) as
// objects of their keys, std::optional as the value or null, vectors as arrays,
// string maps as objects, anything else through nlohmann's own conversions (a
// type's `to_json`). Objects come out with sorted keys, as nlohmann::json keeps them.
//
//   nlohmann::json j = json::write_value(config);   // {"baseUrl": …, "enabled": …, …}
//
// Writing builds the tree only; text that is not UTF-8 fails later, in dump()
// (to_text of json_text.hpp writes it made valid).
// `write_in_record_order` writes the same values with each record's keys in
// the record's own order (what the UI receives).

#include "foundation/json/fields.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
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

namespace detail {

// A record's own writer that keeps its keys in the record's order, found by
// argument-dependent lookup: `ordered_json to_json(const T&)`,
// `void to_json(ordered_json&, const T&)` or a member `write_json(ordered_json&)`.
template <typename T>
concept ReturnsOrderedJson = requires(const T& value) {
    { to_json(value) } -> std::same_as<nlohmann::ordered_json>;
};
template <typename T>
concept FillsOrderedJson = requires(const T& value, nlohmann::ordered_json& out) {
    to_json(out, value);
};
template <typename T>
concept WritesOrderedJson = requires(const T& value, nlohmann::ordered_json& out) {
    value.write_json(out);
};

}  // namespace detail

// Writes a value with every record's keys in the record's own order: a field
// list in its order, a record with an ordered writer of its own through it.
// What has neither (generic JSON values) keeps the sorted form of
// write_value.
template <typename T>
nlohmann::ordered_json write_in_record_order(const T& value) {
    if constexpr (detail::ReturnsOrderedJson<T>) {
        return to_json(value);
    } else if constexpr (detail::FillsOrderedJson<T>) {
        nlohmann::ordered_json out;
        to_json(out, value);
        return out;
    } else if constexpr (detail::WritesOrderedJson<T>) {
        nlohmann::ordered_json out;
        value.write_json(out);
        return out;
    } else if constexpr (HasFieldList<T>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for_each_key<T>([&](const auto& entry) {
            const auto& member = value.*entry.member;
            if constexpr (detail::is_optional<std::decay_t<decltype(member)>>::value)
                if (entry.writing == Writing::LeftOutWhenEmpty && !member) return;
            out[std::string(entry.key)] = write_in_record_order(member);
        });
        return out;
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? write_in_record_order(*value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (detail::is_vector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : value) out.push_back(write_in_record_order(item));
        return out;
    } else if constexpr (detail::is_string_map<T>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [k, item] : value) out[k] = write_in_record_order(item);
        return out;
    } else {
        return nlohmann::ordered_json(write_value(value));
    }
}

}  // namespace vo::foundation::json
