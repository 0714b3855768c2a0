#pragma once
// A record's field list: its JSON keys, the members they hold and how each is
// written, declared once next to the record. The strict reader reads the record
// from it, json_writer.hpp writes it, and the commands' type describer turns it
// into the type the UI's typed bindings declare, so the three never disagree.
//
//   struct FrontendError {
//       std::string title;
//       std::string message;
//       std::optional<nlohmann::json> context;
//
//       static constexpr std::string_view kTypeName = "FrontendError";  // "struct FrontendError" in messages
//       static constexpr auto fields() {
//           return std::tuple{
//               json::key("title", &FrontendError::title),  // required: "missing field `title`"
//               json::key("message", &FrontendError::message),
//               // std::optional: may be missing or null; left out of the written object when empty
//               json::key_left_out_when_empty("context", &FrontendError::context),
//           };
//       }
//   };
//
//   json::read<FrontendError>(value);    // an object by key, or an array in field order
//   json::write_value(error);            // {"context"?, "message", "title"} (json_writer.hpp)
//
// A `key` whose member is a std::optional may be missing or null when read and
// is written as null when empty; `key_left_out_when_empty` leaves it out
// instead. Unknown keys are ignored. Field order is the positional order.

#include "foundation/json/json_reader.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace vo::foundation::json {

enum class Writing : std::uint8_t { Always, LeftOutWhenEmpty };

// One entry of a field list: the key, the member and how it is written.
template <typename R, typename M>
struct KeyOf {
    using Record = R;
    using Member = M;
    std::string_view key;
    M R::*member;
    Writing writing = Writing::Always;
};

template <typename R, typename M>
constexpr KeyOf<R, M> key(std::string_view name, M R::*member) {
    return KeyOf<R, M>{name, member, Writing::Always};
}

template <typename R, typename M>
constexpr KeyOf<R, std::optional<M>> key_left_out_when_empty(std::string_view name, std::optional<M> R::*member) {
    return KeyOf<R, std::optional<M>>{name, member, Writing::LeftOutWhenEmpty};
}

// Calls `f(entry)` for every entry of T's field list, in order.
template <HasFieldList T, typename F>
constexpr void for_each_key(F&& f) {
    std::apply([&](const auto&... entry) { (f(entry), ...); }, T::fields());
}

template <HasFieldList T>
Result<void> read_record(const Value& v, T& out) {
    std::vector<Field> fields;
    for_each_key<T>([&](const auto& entry) { fields.push_back(field(entry.key, out.*entry.member)); });
    return read_struct(v, T::kTypeName, fields);
}

}  // namespace vo::foundation::json
