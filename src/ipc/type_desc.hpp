#pragma once
// Type descriptions of the IPC surface: what the UI sends and receives for every
// command and event, precise enough to generate typed bindings from.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::ipc {

struct TypeDesc {
    enum class Kind { String, Bool, I32, U32, U64, Usize, F64, Json, List, Nullable, Map, Unit, Ref };
    Kind kind = Kind::Unit;
    std::string name;                      // Ref: the named type
    std::shared_ptr<const TypeDesc> inner;  // List, Nullable, Map value
    std::shared_ptr<const TypeDesc> key;    // Map key

    static TypeDesc of(Kind k) { return TypeDesc{k, {}, nullptr, nullptr}; }
    static TypeDesc list(TypeDesc t) { return {Kind::List, {}, std::make_shared<TypeDesc>(std::move(t)), nullptr}; }
    static TypeDesc nullable(TypeDesc t) { return {Kind::Nullable, {}, std::make_shared<TypeDesc>(std::move(t)), nullptr}; }
    static TypeDesc map(TypeDesc k, TypeDesc v) {
        return {Kind::Map, {}, std::make_shared<TypeDesc>(std::move(v)), std::make_shared<TypeDesc>(std::move(k))};
    }
    static TypeDesc ref(std::string n) { return {Kind::Ref, std::move(n), nullptr, nullptr}; }
};

// A field of a named record: its camelCase key and type. `omitted_when_absent`
// marks an optional key left out of the object rather than sent as null.
struct FieldDesc {
    std::string key;
    TypeDesc type;
    bool optional = false;
    bool omitted_when_absent = false;
};

// A named record (fields) or a string enumeration (variants).
struct NamedType {
    std::string name;
    std::vector<FieldDesc> fields;
    std::vector<std::string> variants;
    bool is_enum = false;
};

// The shared collection every referenced named type is entered into once.
class TypeCollection {
public:
    void add(NamedType t) { types_.try_emplace(t.name, std::move(t)); }
    [[nodiscard]] const NamedType* find(std::string_view name) const;
    [[nodiscard]] const std::map<std::string, NamedType, std::less<>>& all() const { return types_; }

private:
    std::map<std::string, NamedType, std::less<>> types_;
};

// Describes a C++ type used as an argument or result. Primitives are known here;
// a named record or enumeration specialises `NamedTypeOf<T>` next to the IPC
// catalogue with a `static NamedType describe()`.
template <typename T>
struct NamedTypeOf;

template <typename T>
struct Describe {
    static TypeDesc get(TypeCollection& types) {
        NamedType t = NamedTypeOf<T>::describe();
        std::string name = t.name;
        types.add(std::move(t));
        return TypeDesc::ref(std::move(name));
    }
};
template <> struct Describe<std::string> { static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::String); } };
template <> struct Describe<bool> { static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::Bool); } };
template <> struct Describe<std::int32_t> { static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::I32); } };
template <> struct Describe<std::uint32_t> { static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::U32); } };
template <> struct Describe<std::uint64_t> { static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::U64); } };
template <> struct Describe<double> { static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::F64); } };
template <typename T>
struct Describe<std::vector<T>> { static TypeDesc get(TypeCollection& c) { return TypeDesc::list(Describe<T>::get(c)); } };
template <typename T>
struct Describe<std::optional<T>> { static TypeDesc get(TypeCollection& c) { return TypeDesc::nullable(Describe<T>::get(c)); } };
template <> struct Describe<nlohmann::json> { static TypeDesc get(TypeCollection&) { return TypeDesc::of(TypeDesc::Kind::Json); } };
template <typename K, typename V, typename C, typename A>
struct Describe<std::map<K, V, C, A>> {
    static TypeDesc get(TypeCollection& c) { return TypeDesc::map(Describe<K>::get(c), Describe<V>::get(c)); }
};

}  // namespace vo::ipc
