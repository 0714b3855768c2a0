#pragma once
// One IPC command: its name, mode, documentation, the arguments the UI sends and
// the body that runs with them. `command(...)` builds a row from a typed body so
// that the catalogue row, the argument reading and the reply all follow from one
// declaration (see command_table.hpp for how an area adds one).

#include "commands/table/app_handle.hpp"
#include "commands/table/error_types.hpp"
#include "commands/table/managed_state.hpp"
#include "commands/table/type_desc.hpp"
#include "foundation/json/json_reader.hpp"
#include "foundation/json/json_text.hpp"
#include "foundation/json/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vo::commands::table {

enum class Mode { Inline, Task };

using Bytes = std::vector<std::uint8_t>;
// JSON text shared by whoever holds it, never changed.
using SharedText = std::shared_ptr<const std::string>;

// A UI call's payload: a parsed JSON value or raw bytes.
class Payload {
public:
    Payload(foundation::json::Value value) : data_(std::move(value)) {}
    Payload(Bytes bytes) : data_(std::move(bytes)) {}
    // For callers that hold an nlohmann tree (a key given twice keeps its last value).
    Payload(const nlohmann::json& value);

    // The JSON value; null for a bytes payload.
    [[nodiscard]] const foundation::json::Value* value() const { return std::get_if<foundation::json::Value>(&data_); }

private:
    std::variant<foundation::json::Value, Bytes> data_;
};

// One reply: success carries the result's JSON text, failure the error value's
// JSON text (an AppError object, or a JSON string for dispatch-level errors).
struct Reply {
    bool ok = true;
    std::string json;
    // The text instead of `json` when it is shared with others (a listing
    // kept between calls), so a long answer is never copied on its way out.
    SharedText shared_json;

    [[nodiscard]] std::string_view text() const { return shared_json ? std::string_view(*shared_json) : json; }
};

// What every body may receive besides its arguments: the application and its
// managed state. Never sent by the UI.
struct Context {
    AppHandle* app = nullptr;
    ManagedState* state = nullptr;
};

// An argument as the catalogue lists it: snake_case name and type.
struct ArgDesc {
    std::string name;
    TypeDesc type;
};

// The result as the catalogue lists it.
struct ResultDesc {
    enum class Kind { None, Value, ValueOrError };
    Kind kind = Kind::None;
    TypeDesc value;
};

struct Command {
    std::string_view name;
    Mode mode = Mode::Task;
    std::string_view docs;
    std::function<std::vector<ArgDesc>(TypeCollection&)> describe_args;
    std::function<ResultDesc(TypeCollection&)> describe_result;
    std::function<Reply(Context&, const Payload&)> run;
};

// Replies give every record's keys in the record's own order (its field list
// or its own ordered writer; see foundation::json::write_in_record_order). A
// result whose reply needs a form of its own specialises this with
// `static nlohmann::ordered_json write(const T&)`.
template <typename T>
struct OrderedReply;

template <typename T>
concept HasOrderedReply = requires(const T& value) {
    OrderedReply<T>::write(value);
};

// The camelCase wire key of a snake_case parameter name ("project_id" -> "projectId").
[[nodiscard]] std::string camel_case_key(std::string_view snake);

// A parameter the UI sends, by its snake_case name; std::optional<T> makes it optional.
template <typename T>
struct Param {
    std::string_view name;
};
template <typename T>
Param<T> arg(std::string_view name) {
    return Param<T>{name};
}

namespace detail {

template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// "invalid args `{key}` for command `{command}`: {cause}"
std::string arg_error(std::string_view key, std::string_view command, std::string_view cause);
// A dispatch-level error reply: the text as a JSON string.
Reply error_string(std::string_view text);

template <typename T>
Reply to_reply(bool ok, const T& value) {
    using foundation::json::to_text;
    try {
        if constexpr (HasOrderedReply<T>) {
            return Reply{ok, to_text(OrderedReply<T>::write(value))};
        } else if constexpr (foundation::json::detail::is_vector<T>::value) {
            if constexpr (HasOrderedReply<typename T::value_type>) {
                nlohmann::ordered_json list = nlohmann::ordered_json::array();
                for (const auto& item : value) list.push_back(OrderedReply<typename T::value_type>::write(item));
                return Reply{ok, to_text(list)};
            }
        }
        return Reply{ok, to_text(foundation::json::write_in_record_order(value))};
    } catch (const std::exception& e) {
        // A value that cannot be written is answered with the writer's
        // message rather than left without a reply.
        return error_string(e.what());
    }
}

template <typename T>
std::expected<T, std::string> read_param(std::string_view command, std::string_view key, const Payload& payload) {
    const foundation::json::Value* args = payload.value();
    if (args == nullptr)
        return std::unexpected(arg_error(key, command,
                                         "command " + std::string(command) + " expected a value for key " +
                                             std::string(key) + " but the IPC call used a bytes payload"));
    // A payload that is not an object has no members: every key is missing.
    const foundation::json::Value* member = args->is_object() ? args->find(key) : nullptr;
    if (member == nullptr) {
        if constexpr (foundation::json::detail::is_optional<T>::value) return T{};
        else
            return std::unexpected(arg_error(
                key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
    }
    auto v = foundation::json::read<T>(*member);
    if (!v) return std::unexpected(arg_error(key, command, v.error().message));
    return std::move(*v);
}

template <typename R>
ResultDesc describe_result(TypeCollection& types) {
    if constexpr (std::is_void_v<R>) {
        return ResultDesc{ResultDesc::Kind::None, {}};
    } else if constexpr (IsExpected<R>::value) {
        using V = typename R::value_type;
        using E = typename R::error_type;
        Describe<E>::get(types);
        if constexpr (std::is_void_v<V>) return ResultDesc{ResultDesc::Kind::ValueOrError, TypeDesc{}};
        else return ResultDesc{ResultDesc::Kind::ValueOrError, Describe<V>::get(types)};
    } else {
        return ResultDesc{ResultDesc::Kind::Value, Describe<R>::get(types)};
    }
}

template <typename R>
Reply reply_of(R&& result) {
    using D = std::decay_t<R>;
    if constexpr (IsExpected<D>::value) {
        if (!result) return to_reply(false, result.error());
        if constexpr (std::is_void_v<typename D::value_type>) return Reply{true, "null"};
        else return to_reply(true, *result);
    } else {
        return to_reply(true, result);
    }
}

// The shared glue (command.cpp) builds every row from its typed parts: the
// parameters' names and describers in order, the result's describer, and the
// call that reads the arguments and runs the body. Only that call is compiled
// per command.
using DescribeParam = TypeDesc (*)(TypeCollection&);
using DescribeResult = ResultDesc (*)(TypeCollection&);
// (context, payload, command name, the parameters' wire keys in order)
using Invoke = std::function<Reply(Context&, const Payload&, std::string_view, const std::vector<std::string>&)>;

Command make_command(std::string_view name, Mode mode, std::string_view docs, std::vector<std::string_view> params,
                     std::vector<DescribeParam> param_types, DescribeResult describe_result, Invoke invoke);

// Parameters are read in declaration order; the first failure stops the
// reading and the body never runs.
template <typename Body, typename... P>
Reply invoke_body(const Body& body, Context& ctx, const Payload& payload, std::string_view name,
                  const std::vector<std::string>& keys) {
    using R = std::invoke_result_t<const Body&, Context&, P...>;
    std::tuple<std::optional<P>...> values;
    std::optional<std::string> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             if (failure) return;
             using T = std::tuple_element_t<I, std::tuple<P...>>;
             auto v = read_param<T>(name, keys[I], payload);
             if (v) std::get<I>(values).emplace(std::move(*v));
             else failure = std::move(v.error());
         }()),
         ...);
    }
    (std::index_sequence_for<P...>{});
    if (failure) return error_string(*failure);
    return [&]<std::size_t... I>(std::index_sequence<I...>)->Reply {
        if constexpr (std::is_void_v<R>) {
            body(ctx, std::move(*std::get<I>(values))...);
            return Reply{true, "null"};
        } else {
            return reply_of(body(ctx, std::move(*std::get<I>(values))...));
        }
    }
    (std::index_sequence_for<P...>{});
}

// A body without captures needs no copy of itself: a plain function serves.
template <typename Body, typename... P>
Reply invoke_stateless(Context& ctx, const Payload& payload, std::string_view name,
                       const std::vector<std::string>& keys) {
    const Body body{};
    return invoke_body<Body, P...>(body, ctx, payload, name, keys);
}

}  // namespace detail

// Builds a command row. `body(Context&, args...)` returns void (the reply is
// null), a value, or std::expected<value, AppError>.
template <typename Body, typename... P>
Command command(std::string_view name, Mode mode, std::string_view docs, Body body, Param<P>... params) {
    using R = std::invoke_result_t<const Body&, Context&, P...>;
    detail::Invoke invoke;
    if constexpr (std::is_empty_v<Body> && std::is_default_constructible_v<Body>) {
        invoke = &detail::invoke_stateless<Body, P...>;
    } else {
        invoke = [body](Context& ctx, const Payload& payload, std::string_view n,
                        const std::vector<std::string>& keys) {
            return detail::invoke_body<Body, P...>(body, ctx, payload, n, keys);
        };
    }
    return detail::make_command(name, mode, docs, {params.name...}, {&Describe<P>::get...}, &detail::describe_result<R>,
                                std::move(invoke));
}

}  // namespace vo::commands::table
