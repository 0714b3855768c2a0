#include "remote_api/command_table.hpp"

#include "commands/settings/memory_flags.hpp"
#include "commands/settings/settings_store.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vo::remote_api::dispatch {

namespace {

namespace settings = vo::commands::settings;
using foundation::ErrorCode;
using Value = foundation::json::Value;

RemoteArgSpec required(std::string_view name, std::string_view type) { return {name, type, true}; }
[[maybe_unused]] RemoteArgSpec optional(std::string_view name, std::string_view type) {
    return {name, type, false};
}

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, AppError>> : std::true_type {};

// The parameter list of a body `(const ipc::Context&, P...)`.
template <typename F>
struct BodySignature : BodySignature<decltype(&F::operator())> {};
template <typename C, typename R, typename... P>
struct BodySignature<R (C::*)(const ipc::Context&, P...) const> {
    using Params = std::tuple<std::decay_t<P>...>;
};

template <typename T>
Result<Json> to_value(const T& value) {
    try {
        Json j = value;
        return j;
    } catch (const std::exception& e) {
        return std::unexpected(AppError(ErrorCode::InternalError, fmt::format("serialize result: {}", e.what())));
    }
}

template <typename R>
Result<Json> result_value(R&& result) {
    using D = std::decay_t<R>;
    if constexpr (IsResult<D>::value) {
        if (!result) return std::unexpected(std::move(result.error()));
        if constexpr (std::is_void_v<typename D::value_type>) return Json(nullptr);
        else return to_value(*result);
    } else {
        return to_value(result);
    }
}

// One table row: the body's parameters are bound from `specs` in order, and
// binding stops at the first argument that does not fit.
template <typename Body, typename... Spec>
RemoteCommand row(std::string_view name, std::string_view description, Body body, Spec... specs) {
    using Params = typename BodySignature<Body>::Params;
    static_assert(std::tuple_size_v<Params> == sizeof...(Spec), "one argument spec per body parameter");
    std::vector<RemoteArgSpec> list{specs...};
    Handler handler = [body, list](const ipc::Context& app, const Value& args) -> Result<Json> {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> Result<Json> {
            std::tuple<std::optional<std::tuple_element_t<I, Params>>...> bound;
            std::optional<AppError> failure;
            (([&] {
                 if (failure) return;
                 auto v = arg<std::tuple_element_t<I, Params>>(args, list[I].name);
                 if (v) std::get<I>(bound).emplace(std::move(*v));
                 else failure = std::move(v.error());
             }()),
             ...);
            if (failure) return std::unexpected(std::move(*failure));
            using R = std::invoke_result_t<const Body&, const ipc::Context&, std::tuple_element_t<I, Params>...>;
            if constexpr (std::is_void_v<R>) {
                body(app, std::move(*std::get<I>(bound))...);
                return Json(nullptr);
            } else {
                return result_value(body(app, std::move(*std::get<I>(bound))...));
            }
        }(std::make_index_sequence<sizeof...(Spec)>{});
    };
    return RemoteCommand{name, description, std::move(list), std::move(handler)};
}

std::vector<RemoteCommand> build_registry() {
    using Ctx = const ipc::Context&;
    std::vector<RemoteCommand> t;
    t.push_back(row("get_autostart", "Get launch-on-login state.", [](Ctx) { return settings::get_autostart(); }));
    t.push_back(row(
        "set_autostart", "Set launch-on-login state.",
        [](Ctx, bool enabled) { return settings::set_autostart(enabled); }, required("enabled", "boolean")));
    t.push_back(row("get_minimize_to_tray", "Get minimize-to-tray state.",
                    [](Ctx app) { return app.state->get<settings::MinimizeToTrayFlag>().value.load(); }));
    t.push_back(row(
        "set_minimize_to_tray", "Set minimize-to-tray state.",
        [](Ctx app, bool enabled) { app.state->get<settings::MinimizeToTrayFlag>().value.store(enabled); },
        required("enabled", "boolean")));
    t.push_back(row("get_claude_plugins_discovery", "Get Claude-plugins discovery state.",
                    [](Ctx) { return settings::read_bool_setting(settings::kClaudePluginsDiscovery, false); }));
    t.push_back(row(
        "set_claude_plugins_discovery", "Set Claude-plugins discovery state.",
        [](Ctx, bool enabled) { return settings::set_claude_plugins_discovery(enabled); },
        required("enabled", "boolean")));
    t.push_back(row("get_remote_session_compat", "Get remote-session compat state.",
                    [](Ctx) { return settings::read_bool_setting(settings::kRemoteSessionCompat, true); }));
    t.push_back(row(
        "set_remote_session_compat", "Set remote-session compat state.",
        [](Ctx, bool enabled) { return settings::set_remote_session_compat(enabled); },
        required("enabled", "boolean")));
    return t;
}

Json arg_schema(std::string_view type) {
    if (type == "object")
        return Json{{"type", "object"},
                    {"additionalProperties", true},
                    {"description", "Request payload (command-specific shape)."}};
    if (type == "string[]") return Json{{"type", "array"}, {"items", {{"type", "string"}}}};
    return Json{{"type", type}};
}

}  // namespace

std::span<const RemoteCommand> registry() {
    static const std::vector<RemoteCommand> table = build_registry();
    return table;
}

const RemoteCommand* find(std::string_view name) {
    for (const auto& c : registry())
        if (c.name == name) return &c;
    return nullptr;
}

Result<Json> dispatch(const ipc::Context& app, std::string_view name, const Value& args) {
    const RemoteCommand* command = find(name);
    if (command == nullptr)
        return std::unexpected(AppError(
            ErrorCode::ValidationError,
            fmt::format("unknown or unsupported command '{}' (GET /v1/commands lists supported names)", name)));
    return command->handler(app, args);
}

Json command_list() {
    Json names = Json::array();
    for (const auto& c : registry()) names.push_back(c.name);
    return Json{{"commands", std::move(names)}};
}

Json command_manifest() {
    Json entries = Json::array();
    for (const auto& c : registry()) {
        Json properties = Json::object();
        Json required_names = Json::array();
        for (const auto& a : c.args) {
            properties[std::string(a.name)] = arg_schema(a.type);
            if (a.required) required_names.push_back(a.name);
        }
        entries.push_back(Json{{"name", c.name},
                               {"description", c.description},
                               {"input_schema",
                                {{"type", "object"},
                                 {"properties", std::move(properties)},
                                 {"required", std::move(required_names)},
                                 {"additionalProperties", false}}}});
    }
    return Json{{"commands", std::move(entries)}};
}

}  // namespace vo::remote_api::dispatch
