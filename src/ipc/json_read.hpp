#pragma once
// Typed reading of IPC argument values with the reader causes the UI sees:
// "invalid type: integer `5`, expected a string", "missing field `title`".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::ipc {

// The found-value half of an "invalid type" cause: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_found(const nlohmann::json& value);
[[nodiscard]] std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// The camelCase wire key of a snake_case parameter name ("project_id" -> "projectId").
[[nodiscard]] std::string camel_case_key(std::string_view snake);

// ReadValue<T>::read(json) -> std::expected<T, std::string cause>. Records and
// enumerations specialise it next to their type description.
template <typename T>
struct ReadValue;

template <> struct ReadValue<std::string> { static std::expected<std::string, std::string> read(const nlohmann::json& j); };
template <> struct ReadValue<bool> { static std::expected<bool, std::string> read(const nlohmann::json& j); };
template <> struct ReadValue<std::int32_t> { static std::expected<std::int32_t, std::string> read(const nlohmann::json& j); };
template <> struct ReadValue<std::uint32_t> { static std::expected<std::uint32_t, std::string> read(const nlohmann::json& j); };
template <> struct ReadValue<std::uint64_t> { static std::expected<std::uint64_t, std::string> read(const nlohmann::json& j); };
template <> struct ReadValue<double> { static std::expected<double, std::string> read(const nlohmann::json& j); };
template <> struct ReadValue<nlohmann::json> {
    static std::expected<nlohmann::json, std::string> read(const nlohmann::json& j) { return j; }
};

template <typename T>
struct ReadValue<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> read(const nlohmann::json& j) {
        if (j.is_null()) return std::optional<T>{};
        auto v = ReadValue<T>::read(j);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
};

template <typename T>
struct ReadValue<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> read(const nlohmann::json& j) {
        if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& e : j) {
            auto v = ReadValue<T>::read(e);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
};

template <typename V>
struct ReadValue<std::map<std::string, V>> {
    static std::expected<std::map<std::string, V>, std::string> read(const nlohmann::json& j) {
        if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
        std::map<std::string, V> out;
        for (auto it = j.begin(); it != j.end(); ++it) {
            auto v = ReadValue<V>::read(it.value());
            if (!v) return std::unexpected(std::move(v.error()));
            out.emplace(it.key(), std::move(*v));
        }
        return out;
    }
};

// Reads a record from an object (fields by key, unknown keys ignored) or from an
// array holding the fields in order, as the UI's records are read everywhere.
class RecordReader {
public:
    RecordReader(const nlohmann::json& value, std::string_view struct_name, std::size_t field_count);

    // The cause when the value is neither an object nor an array of the right length.
    [[nodiscard]] const std::optional<std::string>& shape_error() const { return shape_error_; }

    template <typename T>
    std::expected<T, std::string> required(std::size_t index, std::string_view key) const {
        const nlohmann::json* v = member(index, key);
        if (v == nullptr) return std::unexpected(fmt_missing(key));
        return ReadValue<T>::read(*v);
    }

    template <typename T>
    std::expected<std::optional<T>, std::string> optional(std::size_t index, std::string_view key) const {
        const nlohmann::json* v = member(index, key);
        if (v == nullptr) return std::optional<T>{};
        return ReadValue<std::optional<T>>::read(*v);
    }

private:
    [[nodiscard]] const nlohmann::json* member(std::size_t index, std::string_view key) const;
    static std::string fmt_missing(std::string_view key);

    const nlohmann::json& value_;
    std::optional<std::string> shape_error_;
};

}  // namespace vo::ipc
