// manifest-probe: a developer's view of how the package library reads a
// manifest. Each sub-command prints JSON on success (exit 0) or the exact
// error text (exit 1); usage errors exit 2.
//
//   manifest-probe check FILE
//
// Add a sub-command by adding a row to kCommands.

#include "quarn/package/manifest.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qp = quarn::package;
using nlohmann::ordered_json;

namespace {

ordered_json raw_json(const qp::TomlValue& v) {
    using K = qp::TomlValue::Kind;
    switch (v.kind) {
        case K::String: return v.text;
        case K::Datetime: return ordered_json{{"$datetime", v.text}};
        case K::Integer: return v.integer;
        case K::Float: return v.floating;
        case K::Boolean: return v.boolean;
        case K::Array: {
            auto out = ordered_json::array();
            for (const auto& item : v.items) out.push_back(raw_json(item));
            return out;
        }
        case K::Table: {
            auto out = ordered_json::object();
            for (const auto& e : v.entries) out[e.key] = raw_json(e.value);
            return out;
        }
    }
    return nullptr;
}

template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json unparsed(const std::optional<qp::TomlValue>& v) { return v ? raw_json(*v) : ordered_json(nullptr); }

ordered_json manifest_json(const qp::PackageManifest& m) {
    const auto& p = m.package;
    ordered_json package = {
        {"path", p.path.str()},         {"name", p.name},
        {"version", p.version},         {"description", opt(p.description)},
        {"authors", p.authors},         {"license", opt(p.license)},
        {"readme", opt(p.readme)},      {"homepage", opt(p.homepage)},
        {"repository", opt(p.repository)}, {"documentation", opt(p.documentation)},
        {"keywords", p.keywords},       {"categories", p.categories},
    };
    auto platforms = ordered_json::array();
    for (auto pl : m.compat.platforms) platforms.push_back(pl.to_string());
    ordered_json compat = {
        {"houdini", m.compat.houdini ? ordered_json(m.compat.houdini->text()) : ordered_json(nullptr)},
        {"platforms", platforms},
        {"houdini_min", opt(m.compat.houdini_min())},
        {"declares_native_platforms", m.compat.declares_native_platforms()},
    };
    auto registries = ordered_json::array();
    for (const auto& r : m.registries) {
        registries.push_back({{"name", r.name}, {"url", r.url}, {"type", qp::registry_type_name(r.type)}});
    }
    auto operators = ordered_json::array();
    for (const auto& o : m.operators) operators.push_back(raw_json(o.unparsed));
    return ordered_json{
        {"package", package},
        {"compat", compat},
        {"stage", unparsed(m.stage.unparsed)},
        {"registries", registries},
        {"dependencies", unparsed(m.dependencies.value)},
        {"python_dependencies", unparsed(m.python_dependencies.value)},
        {"runtime", unparsed(m.runtime.value)},
        {"scripts", unparsed(m.scripts.unparsed)},
        {"operators", operators},
    };
}

int fail(const std::string& text) {
    std::cout << text;
    if (text.empty() || text.back() != '\n') std::cout << '\n';
    return 1;
}

int cmd_check(std::span<const std::string_view> args) {
    if (args.size() != 1) return -1;
    auto m = qp::PackageManifest::from_path(std::string(args[0]));
    if (!m) return fail(m.error().message());
    std::cout << manifest_json(*m).dump(2) << '\n';
    return 0;
}

struct Command {
    std::string_view name;
    std::string_view usage;
    int (*run)(std::span<const std::string_view> args);  // -1: bad usage
};

constexpr Command kCommands[] = {
    {"check", "check FILE", cmd_check},
};

int usage() {
    std::cerr << "usage:\n";
    for (const auto& c : kCommands) std::cerr << "  manifest-probe " << c.usage << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view name = argv[1];
    std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto& c : kCommands) {
        if (c.name != name) continue;
        const int rc = c.run(args);
        return rc < 0 ? usage() : rc;
    }
    return usage();
}
