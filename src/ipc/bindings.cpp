/*
 * Renders the command and event catalogue as JSON, with each type written as a TypeScript
 * expression. One type collection runs through catalogue_json: describing the commands, adding the
 * event payloads and add_event_types all fill it, and its definitions are written out only after
 * that. Commands and events mention a named type by name alone, so its definition has to come from
 * that collection.
 */
#include "ipc/bindings.hpp"

#include "ipc/catalogue.hpp"
#include "ipc/event_catalogue.hpp"

#include <nlohmann/json.hpp>

namespace vo::ipc {

std::string typescript_type(const TypeDesc& t) {
    using K = TypeDesc::Kind;
    switch (t.kind) {
        case K::String: return "string";
        case K::Bool: return "boolean";
        case K::I32:
        case K::U16:
        case K::U32:
        case K::U64:
        case K::Usize:
        case K::F64: return "number";
        case K::Json: return "unknown";
        case K::Unit: return "null";
        case K::Ref: return t.name;
        // JSON quoting doubles as the TypeScript string literal: the name ready comes out as
        // "ready", quotes included, with special characters escaped.
        case K::Literal: return nlohmann::json(t.name).dump();
        case K::Nullable:
            // Any JSON value already includes null.
            if (t.inner->kind == K::Json) return typescript_type(*t.inner);
            return typescript_type(*t.inner) + " | null";
        case K::Map: return "Record<string, " + typescript_type(*t.inner) + ">";
        case K::List: {
            std::string inner = typescript_type(*t.inner);
            // The brackets bind tighter than a union, so a list of nullable strings must become
            // (string | null)[]; string | null[] would mean a string or a list of nulls. The test
            // is on the text, so a Record with a union inside gets parentheses too, which leaves
            // its meaning unchanged.
            return inner.find('|') == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
        }
    }
    return "unknown";
}

namespace {

nlohmann::json named_type_json(const NamedType& t) {
    // Checked before is_enum because the variants are joined differently: here as bare type
    // expressions (A | B), below as quoted strings ("A" | "B").
    if (!t.tag.empty()) {
        std::string alias;
        for (const auto& v : t.variants) alias += (alias.empty() ? "" : " | ") + v;
        return {{"alias", alias}};
    }
    if (t.is_enum) {
        std::string alias;
        for (const auto& v : t.variants) alias += (alias.empty() ? "" : " | ") + nlohmann::json(v).dump();
        return {{"alias", alias}};
    }
    if (t.fields.empty()) return {{"alias", "null"}};
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : t.fields) {
        nlohmann::json field = {{"key", f.key}, {"type", typescript_type(f.type)}};
        if (f.omitted_when_absent) field["optional"] = true;
        fields.push_back(std::move(field));
    }
    return {{"fields", fields}};
}

}  // namespace

nlohmann::json catalogue_json() {
    TypeCollection types;
    nlohmann::json commands_json = nlohmann::json::array();
    for (const auto& c : export_command_catalog(types)) {
        nlohmann::json args = nlohmann::json::array();
        for (const auto& a : c.args) {
            nlohmann::json arg = {{"key", commands::table::camel_case_key(a.name)}, {"type", typescript_type(a.type)}};
            // Decided by the kind and not the text: a nullable JSON argument reads plain "unknown"
            // but is still optional.
            if (a.type.kind == TypeDesc::Kind::Nullable) arg["optional"] = true;
            args.push_back(std::move(arg));
        }
        const std::string result = c.result.kind == ResultDesc::Kind::None ? "null" : typescript_type(c.result.value);
        commands_json.push_back(
            {{"name", c.name}, {"async", c.is_async}, {"doc", c.docs}, {"args", args}, {"result", result}});
    }
    nlohmann::json events_json = nlohmann::json::array();
    for (const auto& e : ui_events()) {
        types.add(e.payload);
        events_json.push_back({{"name", e.name}, {"payload", e.payload.name}});
    }
    add_event_types(types);
    nlohmann::json types_json = nlohmann::json::object();
    for (const auto& [name, t] : types.all()) types_json[name] = named_type_json(t);
    return {{"commands", commands_json}, {"events", events_json}, {"types", types_json}};
}

}  // namespace vo::ipc
