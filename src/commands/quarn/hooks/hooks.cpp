/*
 * Runs the "vo_" scripts of packages as child processes and turns what they print into environment
 * overrides. run_hook_capturing starts the child and returns its standard output;
 * run_hook_capture_env trims that text and has parse_hook_env read it. At launch the overrides of
 * each installed dependency are merged one after another into a single environment, while the
 * project form gets those of one package as a result record. Throughout, an empty optional means
 * that nothing was started, which callers must keep apart from an error and from a hook that ran
 * and printed nothing.
 */
#include "commands/quarn/hooks/hooks.hpp"

#include "commands/projects/records.hpp"
#include "commands/quarn/access.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/log/log.hpp"
#include "foundation/process/run_process.hpp"
#include "foundation/process/spawn.hpp"
#include "foundation/text/debug_quoted.hpp"
#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"
#include "model/houdini_env.hpp"
#include "quarn/core/python/script_env.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

namespace vo::commands::quarn::hooks {

namespace {

namespace json = foundation::json;
namespace process = foundation::process;
using foundation::EnvVarMethod;
using model::AppError;
using model::ErrorCode;

constexpr std::string_view kTarget = "vostrelle_desktop_lib::quarn::hooks";
// Keeps error messages short when a hook prints a lot; counted in characters, not bytes.
constexpr std::size_t kQuotedOutputChars = 200;

bool is_hook_name(std::string_view name) { return name.starts_with("vo_"); }

// The first `max_chars` characters of valid UTF-8 text, quoted and escaped the
// way a debug print shows a string.
std::string quoted_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < max_chars; ++chars) {
        const auto c = static_cast<unsigned char>(text[end]);
        // The lead byte gives the length of the sequence, so the cut never falls inside a
        // character: 0xC3 advances by 2, 0xE2 by 3 and plain ASCII by 1. This holds only for valid
        // UTF-8, which run_hook_capturing checks before it returns the output.
        end += c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    }
    return foundation::text::debug_quoted(text.substr(0, end));
}

// One variable as the hook wrote it. `method` stays empty for the plain string form and is still
// unchecked text here; parse_hook_env validates it.
struct WireEnvValue {
    std::string value;
    std::optional<std::string> method;
};

json::Result<WireEnvValue> read_wire_value(const json::Value& v) {
    if (v.is_string()) return WireEnvValue{v.as_string(), std::nullopt};
    WireEnvValue explicit_form;
    auto read = json::read_struct(
        v, "Explicit", {json::field("value", explicit_form.value), json::field("method", explicit_form.method)});
    // The value could have been meant as either form, so the error describes the whole value and
    // the field error from read_struct is dropped.
    if (!read) return std::unexpected(json::untagged_mismatch(v, "WireEnvValue"));
    return explicit_form;
}

using WireVars = std::vector<std::pair<std::string, WireEnvValue>>;

json::Result<void> read_wire_vars(const json::Value& v, WireVars& out) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    for (const auto& member : v.members()) {
        auto value = read_wire_value(member.value);
        if (!value) return std::unexpected(std::move(value.error()));
        // A name given twice: the later value counts.
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == member.key; });
        // Erasing and appending moves the name to the end: A=1, B=2, A=3 leaves B=2, A=3. The
        // final HookEnv is sorted by name, so this order does not reach the callers.
        if (same != out.end()) out.erase(same);
        out.emplace_back(member.key, std::move(*value));
    }
    return {};
}

// The WireSetupOutput record: "envVars" (alias "env_vars"), other keys
// ignored; an array of at most one element stands for it positionally.
json::Result<WireVars> read_setup_output(const json::Value& v) {
    WireVars vars;
    if (v.is_array()) {
        const auto& items = v.items();
        if (items.size() > 1) return std::unexpected(json::invalid_length(v, items.size(), "fewer elements in array"));
        // An empty array gives no variables; in [{"A":"1"}] the single element is read as the
        // envVars map itself.
        if (!items.empty()) {
            if (auto r = read_wire_vars(items.front(), vars); !r) return std::unexpected(std::move(r.error()));
        }
        return vars;
    }
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct WireSetupOutput"));
    bool seen = false;
    for (const auto& member : v.members()) {
        if (member.key != "envVars" && member.key != "env_vars") continue;
        // Both spellings count as one field, so an object with "envVars" and "env_vars" is refused
        // instead of one silently winning.
        if (seen) return std::unexpected(json::custom(member.value, "duplicate field `envVars`"));
        seen = true;
        if (auto r = read_wire_vars(member.value, vars); !r) return std::unexpected(std::move(r.error()));
    }
    // An object with neither key ends here with no variables and no error; run_hook_capture_env
    // logs a warning for that case.
    return vars;
}

std::string exit_text(const process::ExitStatus& status) {
    if (auto code = status.code()) return fmt::format("code {}", *code);
    return "no exit code (terminated by signal)";
}

}  // namespace

std::vector<std::string> declared_hooks(const ::quarn::package::PackageManifest& manifest) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : manifest.resolved_scripts())
        if (is_hook_name(name)) names.push_back(name);
    return names;
}

std::expected<std::optional<std::string>, AppError> run_hook_capturing(const HookCall& call) {
    // Both lookups come before any environment is prepared, so a package without a usable hook
    // costs nothing and yields none.
    const auto entry = call.manifest.script_for(call.hook);
    if (!entry) return std::nullopt;
    const auto command = entry->resolve_cmd(::quarn::package::host_os_key());
    if (!command) return std::nullopt;

    const std::string& package_name = call.manifest.package.name;
    const std::string root_text = foundation::utf8::from_lossy(call.root.native());
    process::Environment env{{"QUARN_PACKAGE_ROOT", root_text}};
    // Entries of extra_env overwrite earlier ones of the same name, QUARN_PACKAGE_ROOT included.
    if (call.extra_env)
        for (const auto& [name, value] : *call.extra_env) env.insert_or_assign(name, value);

    // Preparation can fail, and then no child has been started. The result is applied last, onto a
    // map that already holds the package root and the caller's variables.
    auto script_env = ::quarn::core::python::script_env::prepare_script_env(*entry);
    if (!script_env) {
        return std::unexpected(
            AppError(ErrorCode::PackageError, fmt::format("Failed to prepare environment for {} hook on {}: {}",
                                                          call.hook, package_name, script_env.error().message())));
    }
    script_env->apply_to(env);

    const std::string label = fmt::format("{}:{}", call.hook, package_name);
    foundation::log::info(kTarget, "Running {} hook for {} at {}: {}", call.hook, package_name, root_text, *command);
    if (script_env->bin_dir)
        foundation::log::debug(kTarget, "[{}] using venv bin: {}", label, script_env->bin_dir->string());

    // Trouble with starting or waiting for the child is reported as InternalError; a hook that ran
    // and failed is a PackageError.
    auto child = process::spawn_dispatch(*command, call.root, env, label, "hook");
    if (!child) return std::unexpected(AppError(ErrorCode::InternalError, child.error().message()));

    process::RunOptions options;
    // Only standard output is kept, because it carries the hook's payload. Standard error goes to
    // the log as warnings under the label, which is where the failure message below sends the
    // reader.
    options.out.capture = true;
    options.err.capture = false;
    options.err.forward = process::ForwardTo{label, process::ForwardLevel::Warn};
    options.time_limit = call.time_limit;
    options.stop = call.stop;
    auto run = process::run_child(std::move(*child), options);
    if (!run) {
        return std::unexpected(
            AppError(ErrorCode::InternalError, fmt::format("Failed to wait for hook: {}", run.error().message())));
    }
    // These branches only record why the child was killed. The error for the caller comes from the
    // exit status check further down.
    if (run->timed_out) {
        foundation::log::warn(kTarget, "[{}] did not finish within {} ms; its process group was killed", label,
                              call.time_limit.count());
    } else if (run->cancelled) {
        foundation::log::warn(kTarget, "[{}] was stopped; its process group was killed", label);
    }
    foundation::log::info(kTarget, "[{}] exited with {} ({} bytes on stdout)", label, exit_text(run->status),
                          run->out.size());
    // Exit code 3 from vo_install reads "vo_install failed with exit code 3"; a child ended by a
    // signal has no code and reads "unknown".
    if (!run->status.success()) {
        const auto code = run->status.code();
        return std::unexpected(
            AppError(ErrorCode::PackageError,
                     fmt::format("{} failed with exit code {} (see desktop log under [{}] for details)", call.hook,
                                 code ? std::to_string(*code) : std::string("unknown"), label)));
    }
    // The text is parsed as JSON and may be quoted by character in an error, and both need valid
    // UTF-8.
    if (!foundation::utf8::is_valid(run->out)) {
        return std::unexpected(
            AppError(ErrorCode::InternalError, "Failed to read hook stdout: stream did not contain valid UTF-8"));
    }
    // A hook that succeeded without printing returns an empty string here, not an empty optional.
    return std::move(run->out);
}

// Reads the text in two stages: into a JSON tree, then into wire values whose methods are checked
// one by one. The first fault rejects the whole output, so a caller never merges half of it. Pass
// trimmed text, since only a truly empty view takes the shortcut to no variables.
std::expected<HookEnv, AppError> parse_hook_env(std::string_view output, std::string_view hook) {
    if (output.empty()) return HookEnv{};
    auto invalid = [&](const json::Error& e) {
        return AppError(ErrorCode::PackageError, fmt::format("{} produced invalid JSON: {} (got: {})", hook,
                                                             e.to_string(), quoted_prefix(output, kQuotedOutputChars)));
    };
    auto doc = json::parse(output);
    if (!doc) return std::unexpected(invalid(doc.error()));
    auto wire = read_setup_output(*doc);
    // The reader works on the parsed tree, so the error gets its position in the text added here.
    if (!wire) return std::unexpected(invalid(json::with_position(std::move(wire.error()), output)));

    HookEnv vars;
    for (auto& [name, value] : *wire) {
        // A variable given as a plain string, or as an object without "method", replaces the
        // current value: {"A":"1"} means set A to 1.
        EnvVarMethod method = EnvVarMethod::Set;
        if (value.method) {
            auto parsed = foundation::parse_env_var_method(*value.method);
            if (!parsed) {
                return std::unexpected(
                    AppError(ErrorCode::PackageError,
                             fmt::format("{} env var '{}' has invalid method '{}' (expected set | prepend | append)",
                                         hook, name, *value.method)));
            }
            method = *parsed;
        }
        vars.insert_or_assign(name, HookEnvVar{std::move(value.value), method});
    }
    return vars;
}

std::expected<std::optional<HookEnv>, AppError> run_hook_capture_env(const HookCall& call) {
    auto output = run_hook_capturing(call);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!*output) return std::nullopt;
    // A view into `output`, which must stay alive and unchanged until the last use of `trimmed`
    // below.
    const std::string_view trimmed = foundation::text::trim_unicode(**output);
    auto vars = parse_hook_env(trimmed, call.hook);
    if (!vars) return std::unexpected(std::move(vars.error()));

    const std::string& package_name = call.manifest.package.name;
    // Unknown keys are ignored by the reader, so {"vars":{"A":"1"}} parses without an error and
    // would go unnoticed; here it is logged as 18 bytes without variables. An empty "envVars"
    // object triggers the same warning.
    if (vars->empty() && !trimmed.empty()) {
        foundation::log::warn(kTarget,
                              "[{}:{}] produced {} bytes of stdout but no env vars — expected a top-level "
                              "\"envVars\" object; check the payload's key spelling",
                              call.hook, package_name, trimmed.size());
    }
    // Only the names are logged, not the values.
    std::string names;
    for (const auto& [name, var] : *vars) names += (names.empty() ? "" : ", ") + name;  // the map is sorted
    foundation::log::debug(kTarget, "[{}:{}] returned {} env var(s){}{}", call.hook, package_name, vars->size(),
                           vars->empty() ? "" : ": ", names);
    return std::move(*vars);
}

std::expected<bool, AppError> run_hook_side_effect(const HookCall& call) {
    auto output = run_hook_capturing(call);
    if (!output) return std::unexpected(std::move(output.error()));
    // Tests whether the hook ran, not whether it printed: empty output still gives true.
    return output->has_value();
}

// The result is stored back into `env`, so a second override of the same name builds on the first.
// If PATH is missing from `env` but set for this process, a prepend works on the process's value
// and not on nothing. The getenv text is copied at once, because a later change to the environment
// may invalidate the pointer.
void merge_hook_env_into(Environment& env, const std::string& name, std::string_view value, EnvVarMethod method) {
    std::optional<std::string> existing;
    if (auto it = env.find(name); it != env.end()) existing = it->second;
    else if (const char* own = std::getenv(name.c_str())) existing = std::string(own);
    env.insert_or_assign(name, model::env::apply_env_method(method, value, existing));
}

namespace {

// Returns an error only when the project cannot be opened, its dependencies cannot be listed or
// the application is quitting. The failure of a single hook is logged and the loop goes on with
// the next dependency.
std::expected<void, AppError> run_vo_prepare_hooks(const std::filesystem::path& project_dir, Environment& env) {
    auto manager = quarn::project_manager(project_dir);
    if (!manager) return std::unexpected(std::move(manager.error()));
    auto dependencies = manager->list_dependencies();
    if (!dependencies) {
        return std::unexpected(AppError(
            ErrorCode::PackageError, fmt::format("failed to list dependencies: {}", dependencies.error().message())));
    }
    // Taken once: a hook sees the launch's context, never what an earlier
    // package's hook returned.
    Environment hook_env;
    // Only the "VO_" entries are handed to the hooks as extra variables; the rest of `env` is left
    // out of that map.
    for (const auto& [name, value] : env)
        if (name.starts_with("VO_")) hook_env.emplace(name, value);

    for (const auto& dependency : *dependencies) {
        if (!dependency.installed) continue;
        // The launch stops once the application quits; so do its hooks.
        if (foundation::process::quitting()) {
            return std::unexpected(
                AppError(ErrorCode::InternalError, std::string(foundation::process::kQuittingMessage)));
        }
        const auto& installed = *dependency.installed;
        // The call refers to `installed` and `hook_env` without owning them, and both outlive it.
        // No time limit is given, so the 15 minute default applies to each hook separately and not
        // to the whole loop.
        auto vars = run_hook_capture_env(
            {.root = installed.path, .manifest = installed.manifest, .hook = "vo_prepare", .extra_env = &hook_env});
        if (!vars) {
            foundation::log::warn(kTarget, "vo_prepare failed for {}: {}", installed.slug(), vars.error().message);
            continue;
        }
        if (!*vars) continue;
        // Merging in list order lets a later dependency work on the value an earlier one left, so
        // its "set" replaces theirs.
        for (const auto& [name, var] : **vars) merge_hook_env_into(env, name, var.value, var.method);
    }
    return {};
}

}  // namespace

void apply_vo_prepare_hooks(const std::filesystem::path& project_dir, Environment& env) {
    // Whatever was merged before the loop stopped stays in `env`; nothing is rolled back.
    if (auto done = run_vo_prepare_hooks(project_dir, env); !done) {
        foundation::log::warn(kTarget, "vo_prepare: skipping hooks: {}", done.error().message);
    }
}

void to_json(nlohmann::ordered_json& out, const VoSetupResult& result) {
    nlohmann::ordered_json vars = nlohmann::ordered_json::object();
    // Names come out sorted, as the map holds them, and ordered_json keeps "value" ahead of
    // "method" as inserted.
    for (const auto& [name, var] : result.env_vars)
        vars[name] = nlohmann::ordered_json{{"value", var.value}, {"method", foundation::to_string(var.method)}};
    out = nlohmann::ordered_json{{"envVars", std::move(vars)}};
}

// Here a hook that did not run is an error, unlike at launch, because the caller asked for this
// one package's setup. That covers a missing script as well as one without a command for this
// host.
std::expected<VoSetupResult, AppError> package_run_vo_setup(const PackageScriptsSource& source) {
    auto package = resolve_source(source);
    if (!package) return std::unexpected(std::move(package.error()));
    auto vars = run_hook_capture_env({.root = package->first, .manifest = package->second, .hook = "vo_setup"});
    if (!vars) return std::unexpected(std::move(vars.error()));
    if (!*vars) return std::unexpected(AppError(ErrorCode::PackageError, "Package does not declare a vo_setup hook"));
    return VoSetupResult{std::move(**vars)};
}

}  // namespace vo::commands::quarn::hooks

namespace vo::commands::table {

NamedType NamedTypeOf<quarn::hooks::VoSetupResult>::describe(TypeCollection& types) {
    const TypeDesc text = TypeDesc::of(TypeDesc::Kind::String);
    // HookEnvVar is registered first because the envVars field below refers to it by name. The
    // field names here must match those that to_json writes.
    types.add(NamedType{"HookEnvVar",
                        {FieldDesc{"value", text, false, false},
                         FieldDesc{"method", Describe<foundation::EnvVarMethod>::get(types), false, false}},
                        {},
                        false,
                        {}});
    return NamedType{"VoSetupResult",
                     {FieldDesc{"envVars", TypeDesc::map(text, TypeDesc::ref("HookEnvVar")), false, false}},
                     {},
                     false,
                     {}};
}

}  // namespace vo::commands::table
