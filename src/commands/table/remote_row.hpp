#pragma once
// One command of the remote control API: its name, description, the arguments
// bound from the "args" value of an invoke request and the body that runs with
// them. `remote_row(...)` builds a row from a typed body (see command_table.hpp
// for how an area adds one); the body's result is turned into JSON with sorted
// object keys.

#include "commands/table/command.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/json/json_text.hpp"
#include "foundation/json/json_writer.hpp"
#include "model/app_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vo::commands::table {

using model::AppError;
template <typename T>
using Result = std::expected<T, AppError>;

// One argument: its key in "args", its type text ("string", "boolean",
// "number", "object", "string[]") and whether the command needs it.
struct RemoteArgSpec {
    std::string_view name;
    std::string_view type;
    bool required = false;
};

inline RemoteArgSpec required(std::string_view name, std::string_view type) { return {name, type, true}; }
inline RemoteArgSpec optional(std::string_view name, std::string_view type) { return {name, type, false}; }

// The command's work over the application and the request's "args" value
// (null when the request had none).
using RemoteHandler = std::function<Result<nlohmann::json>(const Context& app, const foundation::json::Value& args)>;

// The same work answered as JSON text already in the remote form, for a
// command whose answer is too long to build as a tree first.
using RemoteTextHandler = std::function<Result<SharedText>(const Context& app, const foundation::json::Value& args)>;

struct RemoteCommand {
    std::string_view name;
    std::string_view description;
    std::vector<RemoteArgSpec> args;
    RemoteHandler handler;
    // When set, the server answers through it; `handler` stays the reference
    // its text must equal.
    RemoteTextHandler text_handler;
};

// A result's text as the remote API sends it: compact, object keys sorted,
// text that is not UTF-8 made valid rather than failing the answer.
inline std::string remote_json_text(const nlohmann::json& value) { return foundation::json::to_text(value); }

// The argument `name` of `args` read as T: only a key of an object counts;
// absent and null are the same. A mismatch is the validation_error
// "invalid argument '{name}': {reader's message}".
template <typename T>
Result<T> remote_arg(const foundation::json::Value& args, std::string_view name) {
    static const foundation::json::Value kNull;
    const foundation::json::Value* found = args.is_object() ? args.find(name) : nullptr;
    auto value = foundation::json::read<T>(found != nullptr ? *found : kNull);
    if (!value)
        return std::unexpected(AppError(model::ErrorCode::ValidationError,
                                        fmt::format("invalid argument '{}': {}", name, value.error().message)));
    return std::move(*value);
}

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, AppError>> : std::true_type {};

// The parameter list of a body `(const Context&, P...)`.
template <typename F>
struct BodySignature : BodySignature<decltype(&F::operator())> {};
template <typename C, typename R, typename... P>
struct BodySignature<R (C::*)(const Context&, P...) const> {
    using Params = std::tuple<std::decay_t<P>...>;
};

template <typename T>
Result<nlohmann::json> to_value(const T& value) {
    try {
        return foundation::json::write_value(value);
    } catch (const std::exception& e) {
        return std::unexpected(
            AppError(model::ErrorCode::InternalError, fmt::format("serialize result: {}", e.what())));
    }
}

template <typename R>
Result<nlohmann::json> result_value(R&& result) {
    using D = std::decay_t<R>;
    if constexpr (IsResult<D>::value) {
        if (!result) return std::unexpected(std::move(result.error()));
        if constexpr (std::is_void_v<typename D::value_type>) return nlohmann::json(nullptr);
        else return to_value(*result);
    } else {
        return to_value(result);
    }
}

// (context, the request's "args", the argument specs in parameter order)
using RemoteInvoke = std::function<Result<nlohmann::json>(const Context&, const foundation::json::Value&,
                                                          const std::vector<RemoteArgSpec>&)>;

// The shared glue (remote_row.cpp): only the call that binds the arguments and
// runs the body is compiled per command.
RemoteCommand make_remote_row(std::string_view name, std::string_view description, std::vector<RemoteArgSpec> args,
                              RemoteInvoke invoke);

template <typename Body>
Result<nlohmann::json> invoke_remote(const Body& body, const Context& app, const foundation::json::Value& args,
                                     const std::vector<RemoteArgSpec>& list) {
    using Params = typename BodySignature<Body>::Params;
    return [&]<std::size_t... I>(std::index_sequence<I...>)->Result<nlohmann::json> {
        std::tuple<std::optional<std::tuple_element_t<I, Params>>...> bound;
        std::optional<AppError> failure;
        (([&] {
             if (failure) return;
             auto v = remote_arg<std::tuple_element_t<I, Params>>(args, list[I].name);
             if (v) std::get<I>(bound).emplace(std::move(*v));
             else failure = std::move(v.error());
         }()),
         ...);
        if (failure) return std::unexpected(std::move(*failure));
        using R = std::invoke_result_t<const Body&, const Context&, std::tuple_element_t<I, Params>...>;
        if constexpr (std::is_void_v<R>) {
            body(app, std::move(*std::get<I>(bound))...);
            return nlohmann::json(nullptr);
        } else {
            return result_value(body(app, std::move(*std::get<I>(bound))...));
        }
    }
    (std::make_index_sequence<std::tuple_size_v<Params>>{});
}

template <typename Body>
Result<nlohmann::json> invoke_remote_stateless(const Context& app, const foundation::json::Value& args,
                                               const std::vector<RemoteArgSpec>& list) {
    const Body body{};
    return invoke_remote(body, app, args, list);
}

}  // namespace detail

// Builds a row: the body's parameters are bound from `specs` in order (a
// std::optional parameter for an optional argument), and binding stops at the
// first argument that does not fit.
template <typename Body, typename... Spec>
RemoteCommand remote_row(std::string_view name, std::string_view description, Body body, Spec... specs) {
    using Params = typename detail::BodySignature<Body>::Params;
    static_assert(std::tuple_size_v<Params> == sizeof...(Spec), "one argument spec per body parameter");
    detail::RemoteInvoke invoke;
    if constexpr (std::is_empty_v<Body> && std::is_default_constructible_v<Body>) {
        invoke = &detail::invoke_remote_stateless<Body>;
    } else {
        invoke = [body](const Context& app, const foundation::json::Value& args,
                        const std::vector<RemoteArgSpec>& list) {
            return detail::invoke_remote(body, app, args, list);
        };
    }
    return detail::make_remote_row(name, description, {specs...}, std::move(invoke));
}

}  // namespace vo::commands::table
