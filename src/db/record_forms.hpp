#pragma once
// The forms the personal, team and cached team project records share: their
// JSON values and keys, and the texts of their columns. Each record's writer
// and reader then names only the keys that are its own. Internal to the
// database layer's .cpp files: it pulls in the full nlohmann header.

#include "db/project_record.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vo::db::detail {

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// One record value in its JSON form (`J` is ordered for the UI, sorted for
// the web service): an absent value is null, enumerations are their texts and
// the variable maps are objects even when empty.
template <typename J, typename T>
J json_value(const T& value) {
    if constexpr (kIsOptional<T>) {
        return value ? json_value<J>(*value) : J(nullptr);
    } else if constexpr (std::is_same_v<T, project::Platform> || std::is_same_v<T, SyncStatus> ||
                         std::is_same_v<T, EnvVarMethod>) {
        using project::to_string;
        return J(std::string(to_string(value)));
    } else if constexpr (std::is_same_v<T, EnvVars> || std::is_same_v<T, EnvVarMethods>) {
        J out = J::object();
        for (const auto& [name, v] : value) out[name] = json_value<J>(v);
        return out;
    } else {
        return J(value);
    }
}

// The keys from "houdiniVersion" to "splashUrl", in the order every project
// record writes them.
template <typename J, typename Record>
void put_settings(J& j, const Record& r) {
    j["houdiniVersion"] = json_value<J>(r.houdini_version);
    j["platform"] = json_value<J>(r.platform);
    j["houdiniPath"] = json_value<J>(r.houdini_path);
    j["scenePath"] = json_value<J>(r.scene_path);
    j["hipPath"] = json_value<J>(r.hip_path);
    j["envVars"] = json_value<J>(r.env_vars);
    j["envVarMethods"] = json_value<J>(r.env_var_methods);
    j["packageIds"] = json_value<J>(r.package_ids);
    j["disabledPackageIds"] = json_value<J>(r.disabled_package_ids);
    j["disabledEnvVars"] = json_value<J>(r.disabled_env_vars);
    j["bannerUrl"] = json_value<J>(r.banner_url);
    j["splashUrl"] = json_value<J>(r.splash_url);
}

// The platform column: its text, or NULL.
inline std::optional<std::string> platform_text(const std::optional<project::Platform>& platform) {
    if (!platform) return std::nullopt;
    return std::string(project::to_string(*platform));
}

// The five JSON list columns of a project row.
struct ListColumns {
    std::string env_vars;
    std::string env_var_methods;
    std::string package_ids;
    std::string disabled_package_ids;
    std::string disabled_env_vars;
};

// Why a list column could not be written (text that is not UTF-8).
struct ListColumnError {
    std::string_view column;
    std::string reason;
};

// Writes the columns in the order above; the first that fails is the error.
inline std::expected<ListColumns, ListColumnError> list_columns(const EnvVars& env_vars,
                                                                const EnvVarMethods& env_var_methods,
                                                                const std::vector<std::string>& package_ids,
                                                                const std::vector<std::string>& disabled_package_ids,
                                                                const std::vector<std::string>& disabled_env_vars) {
    ListColumns out;
    const std::pair<std::string_view, std::pair<std::string*, nlohmann::json>> columns[] = {
        {"env_vars", {&out.env_vars, json_value<nlohmann::json>(env_vars)}},
        {"env_var_methods", {&out.env_var_methods, json_value<nlohmann::json>(env_var_methods)}},
        {"package_ids", {&out.package_ids, nlohmann::json(package_ids)}},
        {"disabled_package_ids", {&out.disabled_package_ids, nlohmann::json(disabled_package_ids)}},
        {"disabled_env_vars", {&out.disabled_env_vars, nlohmann::json(disabled_env_vars)}},
    };
    for (const auto& [column, slot] : columns) {
        try {
            *slot.first = slot.second.dump();
        } catch (const std::exception& e) {
            return std::unexpected(ListColumnError{column, e.what()});
        }
    }
    return out;
}

}  // namespace vo::db::detail
