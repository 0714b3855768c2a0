#pragma once
// A package's lifecycle hooks: the entries of its `scripts` table whose names
// begin with "vo_". A hook runs as a child in the package folder with
// "QUARN_PACKAGE_ROOT" set; "vo_prepare" and "vo_setup" print a JSON object
// whose "envVars" object sets, prepends or appends variables.
//
//   // Launch: merge every installed dependency's vo_prepare output; never fails.
//   hooks::apply_vo_prepare_hooks(project_dir, env);
//   // Preparation: run one lifecycle hook for its side effect.
//   auto ran = hooks::run_hook_side_effect({.root = pkg.path, .manifest = pkg.manifest, .hook = "vo_install"});
//   if (!ran) log(ran.error().message); else if (*ran) log("completed");
//
// Every run blocks its thread until the hook ends: call it from the blocking
// pool. The child leads its own process group; a time-out or a stop request
// kills the group, grandchildren included.

#include "commands/quarn/hooks/source.hpp"
#include "commands/table/type_desc.hpp"
#include "foundation/env_var_method.hpp"
#include "model/app_error.hpp"
#include "quarn/package/manifest.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::quarn::hooks {

using Environment = std::map<std::string, std::string>;

// A hook that has not ended after this long is killed with its process group.
inline constexpr std::chrono::minutes kHookTimeLimit{15};

// One variable override a hook printed.
struct HookEnvVar {
    std::string value;
    foundation::EnvVarMethod method = foundation::EnvVarMethod::Set;
    friend bool operator==(const HookEnvVar&, const HookEnvVar&) = default;
};
using HookEnv = std::map<std::string, HookEnvVar>;

// One hook of one package to run.
struct HookCall {
    std::filesystem::path root;  // the package folder, the child's working directory
    const ::quarn::package::PackageManifest& manifest;
    std::string_view hook;
    const Environment* extra_env = nullptr;  // set on the child after QUARN_PACKAGE_ROOT
    std::chrono::milliseconds time_limit = kHookTimeLimit;
    std::stop_token stop;  // a stop request kills the hook's process group
};

// The manifest's script names that begin with "vo_" (case-sensitive), in
// table order, whether or not they have a command for this host.
[[nodiscard]] std::vector<std::string> declared_hooks(const ::quarn::package::PackageManifest& manifest);

// The hook's standard output when it ran and exited with 0; none when the
// manifest has no such script or it has no command for this host (nothing is
// started then). A non-zero exit, a signal, a time-out or a stop is a
// package_error naming the exit code ("unknown" without one).
[[nodiscard]] std::expected<std::optional<std::string>, model::AppError> run_hook_capturing(const HookCall& call);

// run_hook_capturing, its output read as variable overrides.
[[nodiscard]] std::expected<std::optional<HookEnv>, model::AppError> run_hook_capture_env(const HookCall& call);

// Whether the hook ran and succeeded (its output is dropped); false when it
// did not run for the reasons above.
[[nodiscard]] std::expected<bool, model::AppError> run_hook_side_effect(const HookCall& call);

// Reads a hook's (trimmed) output: {"envVars": {NAME: "v" | {"value", "method"}}}
// ("env_vars" is the same key); empty text gives no variables.
[[nodiscard]] std::expected<HookEnv, model::AppError> parse_hook_env(std::string_view output, std::string_view hook);

// Combines one override with the variable's current value: the map's entry,
// else the program's own environment.
void merge_hook_env_into(Environment& env, const std::string& name, std::string_view value,
                         foundation::EnvVarMethod method);

// Runs "vo_prepare" of every installed dependency of the project, in list
// order, and merges what each prints into `env`. Each hook sees the "VO_"
// entries `env` held before the first hook ran. A failure is logged and
// skipped; nothing fails the caller.
void apply_vo_prepare_hooks(const std::filesystem::path& project_dir, Environment& env);

// What a package's "vo_setup" printed: {"envVars": {NAME: {"value", "method"}}}.
struct VoSetupResult {
    HookEnv env_vars;
    friend bool operator==(const VoSetupResult&, const VoSetupResult&) = default;
};
// Each variable's keys in the order "value", "method".
void to_json(nlohmann::ordered_json& out, const VoSetupResult& result);

// Runs the package's "vo_setup" hook, so the project form can fill its
// variables from the package's own setup; a package without one is an error.
[[nodiscard]] std::expected<VoSetupResult, model::AppError> package_run_vo_setup(const PackageScriptsSource& source);

}  // namespace vo::commands::quarn::hooks

namespace vo::commands::table {

template <>
struct NamedTypeOf<quarn::hooks::VoSetupResult> {
    static constexpr std::string_view kName = "VoSetupResult";
    static NamedType describe(TypeCollection& types);
};

}  // namespace vo::commands::table
