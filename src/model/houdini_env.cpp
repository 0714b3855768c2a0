/*
 * Builds the variable map for a child process in two passes: fixed entries first, then project
 * variables, so on a name clash the project variable wins. Each project variable is merged with
 * the value this process inherited, not with an entry already in the map. The merge rule is a pure
 * function that reads no environment itself.
 */
#include "model/houdini_env.hpp"

#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

#include <fmt/ranges.h>

#include <cstdlib>
#include <vector>

namespace vo::model::env {

namespace log = foundation::log;
namespace utf8 = foundation::utf8;
namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::utils::env";

// Text that is not valid UTF-8 counts as absent, so a prepend or append then yields the new value
// alone. The returned view points into the process environment and must be used before that
// variable is changed.
std::optional<std::string_view> inherited(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value || !utf8::is_valid(value)) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::string apply_env_method(EnvVarMethod method, std::string_view value, std::optional<std::string_view> existing) {
    // An empty existing value is treated as absent so that no stray ":" appears: prepending "/a"
    // to "" gives "/a", while prepending it to "/b" gives "/a:/b".
    if (method == EnvVarMethod::Set || !existing || existing->empty()) return std::string(value);
    if (method == EnvVarMethod::Prepend) return fmt::format("{}:{}", value, *existing);
    return fmt::format("{}:{}", *existing, value);
}

std::map<std::string, std::string> create_houdini_env_vars(const std::optional<std::filesystem::path>& packages_dir,
                                                           std::string_view houdini_user,
                                                           std::map<std::string, std::string> vars,
                                                           const std::map<std::string, EnvVarMethod>& methods) {
    std::map<std::string, std::string> result;
    if (packages_dir) {
        std::string dir = utf8::from_lossy(packages_dir->native());
        log::debug(kTarget, "HOUDINI_PACKAGE_DIR = {}", dir);
        result["HOUDINI_PACKAGE_DIR"] = std::move(dir);
    } else {
        log::debug(kTarget, "HOUDINI_PACKAGE_DIR not set (no packages dir)");
    }
    result["HOUDINI_USER"] = std::string(houdini_user);

    if (!vars.empty()) {
        std::vector<std::string_view> names;
        names.reserve(vars.size());
        for (const auto& entry : vars) names.push_back(entry.first);
        log::debug(kTarget, "{} additional env vars: {}", vars.size(), names);
    }
    for (auto& [name, value] : vars) {
        const auto it = methods.find(name);
        // Falling back to Set means a variable with no listed method ignores its inherited value.
        const EnvVarMethod method = it == methods.end() ? EnvVarMethod::Set : it->second;
        result[name] = apply_env_method(method, value, inherited(name));
    }
    return result;
}

}  // namespace vo::model::env
