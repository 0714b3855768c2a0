#pragma once
// Type descriptions of the command surface: what the UI sends and receives for
// every command and event, precise enough to generate typed bindings from.
//
//   TypeCollection types;
//   TypeDesc t = Describe<std::vector<FrontendError>>::get(types);  // list of Ref "FrontendError"
//   types.find("FrontendError")->fields;                             // from the record's field list
//
// A record with a field list (foundation/json/fields.hpp) is described from it;
// anything else that is named (an enumeration, a record written by hand)
// specialises `NamedTypeOf<T>` with its `static constexpr std::string_view kName`
// and a `static NamedType describe(TypeCollection&)` (which describes what it refers to).

#include "foundation/json/fields.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vo::commands::table {

struct TypeDesc {
    enum class Kind { String, Bool, I32, U16, U32, U64, Usize, F64, Json, List, Nullable, Map, Unit, Ref, Literal };
    Kind kind = Kind::Unit;
    std::string name;                       // Ref: the named type; Literal: the one string value
    std::shared_ptr<const TypeDesc> inner;  // List, Nullable, Map value
    std::shared_ptr<const TypeDesc> key;    // Map key

    static TypeDesc of(Kind k) { return TypeDesc{k, {}, nullptr, nullptr}; }
    static TypeDesc list(TypeDesc t) { return {Kind::List, {}, std::make_shared<TypeDesc>(std::move(t)), nullptr}; }
    static TypeDesc nullable(TypeDesc t) {
        return {Kind::Nullable, {}, std::make_shared<TypeDesc>(std::move(t)), nullptr};
    }
    static TypeDesc map(TypeDesc k, TypeDesc v) {
        return {Kind::Map, {}, std::make_shared<TypeDesc>(std::move(v)), std::make_shared<TypeDesc>(std::move(k))};
    }
    static TypeDesc ref(std::string n) { return {Kind::Ref, std::move(n), nullptr, nullptr}; }
    // Exactly this string (the tag of one case of a tagged union).
    static TypeDesc literal(std::string value) { return {Kind::Literal, std::move(value), nullptr, nullptr}; }
};

// A field of a named record: its camelCase key and type. `omitted_when_absent`
// marks an optional key left out of the object rather than sent as null.
struct FieldDesc {
    std::string key;
    TypeDesc type;
    bool optional = false;
    bool omitted_when_absent = false;
};

// A named record (fields), a string enumeration (variants, is_enum), or a union
// of the records named in `variants` told apart by the key `tag` that each
// of them holds as a literal.
struct NamedType {
    std::string name;
    std::vector<FieldDesc> fields;
    std::vector<std::string> variants;
    bool is_enum = false;
    std::string tag;
};

// Shorthands for the records whose descriptions are written by hand. A file
// brings in the ones it uses (`using desc::present;`); they sit in a namespace
// of their own so that argument-dependent lookup never offers them to code
// with helpers of the same names.
namespace desc {

inline TypeDesc text() { return TypeDesc::of(TypeDesc::Kind::String); }
inline TypeDesc or_null(TypeDesc t) { return TypeDesc::nullable(std::move(t)); }
inline TypeDesc text_or_null() { return TypeDesc::nullable(text()); }
// A key that must be present (null allowed where its type says so).
inline FieldDesc present(std::string key, TypeDesc type) {
    return FieldDesc{std::move(key), std::move(type), false, false};
}
inline NamedType record(std::string_view name, std::vector<FieldDesc> fields) {
    return NamedType{std::string(name), std::move(fields), {}, false, {}};
}

}  // namespace desc

// The shared collection every referenced named type is entered into once.
class TypeCollection {
public:
    // Enters `t` unless a type of its name is there already.
    void add(NamedType t) { types_.try_emplace(t.name, std::move(t)); }
    void replace(NamedType t) {
        std::string name = t.name;
        types_.insert_or_assign(std::move(name), std::move(t));
    }
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
    [[nodiscard]] const NamedType* find(std::string_view name) const;
    [[nodiscard]] const std::map<std::string, NamedType, std::less<>>& all() const { return types_; }

private:
    std::map<std::string, NamedType, std::less<>> types_;
};

template <typename T>
struct NamedTypeOf;

template <typename T>
struct Describe;

namespace detail {

template <typename R, typename M>
FieldDesc describe_key(const foundation::json::KeyOf<R, M>& entry, TypeCollection& types) {
    const bool optional = foundation::json::detail::is_optional<M>::value;
    return FieldDesc{std::string(entry.key), Describe<M>::get(types), optional,
                     entry.writing == foundation::json::Writing::LeftOutWhenEmpty};
}

template <foundation::json::HasFieldList T>
NamedType describe_fields(TypeCollection& types) {
    NamedType t{std::string(T::kTypeName), {}, {}, false, {}};
    foundation::json::for_each_key<T>([&](const auto& entry) { t.fields.push_back(describe_key(entry, types)); });
    return t;
}

}  // namespace detail

// Describes a C++ type used as an argument or result; a named type is entered
// into `types` the first time it is met, and referenced by name.
template <typename T>
struct Describe {
    static TypeDesc get(TypeCollection& types) {
        std::string name;
        if constexpr (foundation::json::HasFieldList<T>) name = std::string(T::kTypeName);
        else name = NamedTypeOf<T>::kName;
        if (!types.contains(name)) {
            // Entered before its fields are described, so a record that refers
            // to itself ends instead of recursing.
            types.add(NamedType{name, {}, {}, false, {}});
            NamedType t;
            if constexpr (foundation::json::HasFieldList<T>) t = detail::describe_fields<T>(types);
            else t = NamedTypeOf<T>::describe(types);
            types.replace(std::move(t));
        }
        return TypeDesc::ref(std::move(name));
    }
};
template <>
struct Describe<std::string> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::String); }
};
template <>
struct Describe<bool> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::Bool); }
};
template <>
struct Describe<std::int32_t> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::I32); }
};
template <>
struct Describe<std::uint16_t> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::U16); }
};
template <>
struct Describe<std::uint32_t> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::U32); }
};
template <>
struct Describe<std::uint64_t> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::U64); }
};
template <>
struct Describe<double> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::F64); }
};
template <typename T>
struct Describe<std::vector<T>> {
    static TypeDesc get(TypeCollection& c) { return TypeDesc::list(Describe<T>::get(c)); }
};
template <typename T>
struct Describe<std::optional<T>> {
    static TypeDesc get(TypeCollection& c) { return TypeDesc::nullable(Describe<T>::get(c)); }
};
template <>
struct Describe<nlohmann::json> {
    static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::Json); }
};
template <typename K, typename V, typename C, typename A>
struct Describe<std::map<K, V, C, A>> {
    static TypeDesc get(TypeCollection& c) { return TypeDesc::map(Describe<K>::get(c), Describe<V>::get(c)); }
};

}  // namespace vo::commands::table
