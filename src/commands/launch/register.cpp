/*
 * Connects launching and preparing to the command table and supplies the managed state they share.
 * A launch handler packs its arguments into a LaunchRequest, launch_from collects the services
 * from the managed state, and launch_houdini_by_id does the work. The UI row returns the
 * LaunchResult itself, while the remote row and the relauncher convert it to JSON with sorted
 * keys. Services are looked up on each call, so the event channel, session hub and API client must
 * be in the state by the first launch, not when the rows are registered.
 */
#include "commands/launch/register.hpp"

#include "commands/launch/gate.hpp"
#include "commands/launch/prepare.hpp"
#include "commands/sessions/commands.hpp"
#include "foundation/text/trim.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace vo::commands::launch {

// The result with sorted keys, for writers that want a plain JSON value.
void to_json(nlohmann::json& out, const LaunchResult& result) { out = nlohmann::json::parse(to_json(result).dump()); }

}  // namespace vo::commands::launch

namespace vo::commands::table {

// Writes the reply through the ordered to_json, so the keys keep the order success, processId,
// error, logPath, reportPath.
template <>
struct OrderedReply<launch::LaunchResult> {
    static nlohmann::ordered_json write(const launch::LaunchResult& result) { return launch::to_json(result); }
};

// Describes the reply's shape by hand. The field names and their order repeat what
// to_json(LaunchResult) writes, and nothing ties the two together at compile time, so a field
// added or renamed there must be changed here too. The four optional members are nullable because
// to_json writes null for an absent value instead of dropping the key.
template <>
struct NamedTypeOf<launch::LaunchResult> {
    static constexpr std::string_view kName = "LaunchResult";
    static NamedType describe(TypeCollection&) {
        using K = TypeDesc::Kind;
        const auto maybe_text = TypeDesc::nullable(TypeDesc::of(K::String));
        return NamedType{std::string(kName),
                         {{"success", TypeDesc::of(K::Bool), false, false},
                          {"processId", TypeDesc::nullable(TypeDesc::of(K::U32)), true, false},
                          {"error", maybe_text, true, false},
                          {"logPath", maybe_text, true, false},
                          {"reportPath", maybe_text, true, false}},
                         {},
                         false,
                         {}};
    }
};

}  // namespace vo::commands::table

namespace vo::commands::launch {

namespace {

using model::AppError;
using table::Context;

// Shared by the UI row and the remote row, so a change here reaches both. A missing service ends
// the call before any launch work starts. The services are a local of this call and are passed on
// by reference.
std::expected<LaunchResult, AppError> launch_from(const table::ManagedState& state, LaunchRequest request) {
    auto services = launch_services(state);
    if (!services) return std::unexpected(services.error());
    return launch_houdini_by_id(*services, request);
}

// The remote API answers with the result's keys sorted.
std::expected<nlohmann::json, AppError> as_remote_result(std::expected<LaunchResult, AppError> result) {
    if (!result) return std::unexpected(result.error());
    // A plain nlohmann::json object keeps its keys in a sorted map, so dumping the ordered form
    // and parsing it again yields error, logPath, processId, reportPath, success.
    return nlohmann::json::parse(to_json(*result).dump());
}

}  // namespace

// Collects what a launch needs from the managed state. The event channel, a hub that has a
// registry, and the API client are mandatory, and lacking one of them gives the same error. The
// gate and the dev-build hooks are optional: their pointers stay null when nothing was registered,
// so code using them must check first.
std::expected<LaunchServices, AppError> launch_services(const table::ManagedState& state) {
    const auto* events = state.try_get<foundation::events::AppEvents>();
    const auto* hub = state.try_get<session::SessionHub>();
    const auto* api = state.try_get<api::ApiClient>();
    // The hub is tested before its registry because the registry is read through the hub pointer.
    if (events == nullptr || hub == nullptr || hub->registry == nullptr || api == nullptr) {
        return std::unexpected(AppError(model::ErrorCode::InternalError, "Launching Houdini is not available"));
    }
    LaunchServices services;
    services.events = events;
    services.sessions = *hub;
    services.api = api;
    services.gate = state.try_get<DevLaunchGate>();
    services.dev_builds = state.try_get<DevBuildHooks>();
    return services;
}

// The gate is created once and kept in the state, so launches that fetch it from there share one
// object. The relauncher keeps a reference to the state, which is why the state must outlive it.
void manage_launch_state(table::ManagedState& state) {
    state.manage(std::make_shared<DevLaunchGate>());
    state.manage(std::make_shared<sessions::HoudiniRelauncher>(sessions::HoudiniRelauncher{
        [&state](const std::string& project_id, bool use_dev_overrides, std::optional<std::string> hip_file,
                 const sessions::HoudiniRelauncher::Stop& stop) -> sessions::Result<nlohmann::json> {
            // Looked up at each relaunch rather than captured at registration, so this function
            // may run before the event channel and the session hub are registered.
            auto services = launch_services(state);
            if (!services) return std::unexpected(services.error());
            // A relaunch passes no profiler, even if the session was first started under one, but
            // it does carry the hip file to open.
            return as_remote_result(relaunch_houdini_by_id(
                *services, LaunchRequest{project_id, use_dev_overrides, std::nullopt, std::move(hip_file)}, stop));
        }}));
}

// Maps the remote API's free-text profiler name to a ProfilerSpec. For example, " NSight " is
// trimmed and lower-cased to "nsight" and selects Nsys with program left unset, while
// "/opt/MyWrap" matches no built-in and becomes Custom with that path as its program. Absent
// arguments become an empty list.
std::optional<ProfilerSpec> build_profiler_spec(const std::optional<std::string>& profiler,
                                                const std::optional<std::vector<std::string>>& args) {
    if (!profiler) return std::nullopt;
    ProfilerSpec spec;
    spec.extra_args = args.value_or(std::vector<std::string>{});
    std::string key(foundation::text::trim_unicode(*profiler));
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the unsigned char parameter.
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key == "nsys" || key == "nsight") {
        spec.kind = ProfilerKind::Nsys;
    } else if (key == "vtune") {
        spec.kind = ProfilerKind::Vtune;
    } else {
        spec.kind = ProfilerKind::Custom;
        // Takes the caller's text rather than the lower-cased key, because a path may be
        // case-sensitive.
        spec.program = *profiler;
    }
    return spec;
}

void register_launch_commands(table::CommandTable& t) {
    // The UI sends a complete ProfilerSpec, so build_profiler_spec is not involved here. An absent
    // dev flag counts as false, and the last request field stays empty because this row takes no
    // hip file.
    t.add(table::command(
        "launch_project", table::Mode::Task,
        "Launches Houdini for a project found by id, personal or team, through one entry point; a team project is "
        "refreshed with its local draft first. \"useDevOverrides\" true links the project's dev-package overrides "
        "(the dev launch); false or absent launches the published registry versions. \"profiler\" starts Houdini "
        "under the named profiler with the same environment; null is a normal launch. Progress goes out as "
        "\"launch-progress-event\".",
        [](Context& c, std::string project_id, std::optional<bool> dev, std::optional<ProfilerSpec> profiler) {
            return launch_from(
                *c.state, LaunchRequest{std::move(project_id), dev.value_or(false), std::move(profiler), std::nullopt});
        },
        table::arg<std::string>("project_id"), table::arg<std::optional<bool>>("use_dev_overrides"),
        table::arg<std::optional<ProfilerSpec>>("profiler")));

    // The handler names its return type because its two return statements have different types,
    // which a lambda cannot deduce. Success carries no value.
    t.add(table::command(
        "prepare_project", table::Mode::Task,
        "Prepares a project for launch without launching it: installs the Houdini build it names when none "
        "installed matches, writes its folder, syncs its packages and runs their lifecycle hooks, and publishes its "
        "packages' Claude Code plug-ins. A team project is refreshed with its local draft first. Progress goes out "
        "as \"preparation-progress-event\".",
        [](Context& c, std::string project_id) -> std::expected<void, AppError> {
            auto services = preparation_services(*c.state);
            if (!services) return std::unexpected(services.error());
            return prepare_project(*services, project_id);
        },
        table::arg<std::string>("project_id")));

    // Has the same name as the UI row but is added through add_remote, and takes the profiler as a
    // name plus arguments, which build_profiler_spec turns into the spec that launch_from expects.
    t.add_remote(table::remote_row(
        "launch_project",
        "Launch a project's Houdini by id. use_dev_overrides=true links dev-package overrides to the developer's "
        "local workspace (dev launch); omitted/false launches the published registry versions (production). Set "
        "profiler to spawn Houdini *under* a profiler (a profile launch, using the same env) — 'nsys' (Nsight "
        "Systems) or 'vtune' use built-in defaults, any other value is treated as a custom wrapper executable; "
        "profiler_args are spliced in before the Houdini exe (e.g. an nsys --trace= override). The returned "
        "report_path is where the profiler report lands. Note: CUDA/GPU tracing must launch-under (not attach), "
        "and CPU sampling needs Administrator on Windows.",
        [](const Context& c, std::string project_id, std::optional<bool> dev, std::optional<std::string> profiler,
           std::optional<std::vector<std::string>> profiler_args) {
            return as_remote_result(
                launch_from(*c.state, LaunchRequest{std::move(project_id), dev.value_or(false),
                                                    build_profiler_spec(profiler, profiler_args), std::nullopt}));
        },
        table::required("project_id", "string"), table::optional("use_dev_overrides", "boolean"),
        table::optional("profiler", "string"), table::optional("profiler_args", "string[]")));
}

}  // namespace vo::commands::launch
