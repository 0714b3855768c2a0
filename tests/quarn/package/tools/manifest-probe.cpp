// manifest-probe: a developer's view of how the package library reads a
// manifest. Each sub-command prints JSON on success (exit 0) or the exact
// error text (exit 1); usage errors exit 2.
//
//   manifest-probe check FILE
//   manifest-probe lower FILE [--install-source dev|registry] [--subst NAME=VALUE]...
//   manifest-probe profile FILE NAME     the stage table resolved for a profile
//   manifest-probe cmd FILE SCRIPT [--os KEY]   a script's command (host key by default)
//   manifest-probe fmt FILE                  the manifest as the writer writes it
//   manifest-probe houdini-package FILE [--native]
//   manifest-probe new DIR --path creator/slug [--full]   writes a new package's files
//
// Add a sub-command by adding a row to kCommands.

#include "quarn/package/manifest.hpp"
#include "quarn/package/template.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qp = quarn::package;
using nlohmann::ordered_json;

namespace {

// An empty optional becomes an explicit null, so the key still appears in the output and a reader
// can tell "not set" from an empty string or list. T must be a type the JSON library can convert.
template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Unlike opt(), unset parts are left out here, so a condition that sets nothing prints as {} and
// one that sets just the system prints a single "os" key.
ordered_json condition_json(const qp::Condition& c) {
    auto out = ordered_json::object();
    if (c.houdini) out["houdini"] = c.houdini->text();
    if (c.os) out["os"] = qp::os_key_name(*c.os);
    if (c.python) out["python"] = *c.python;
    if (c.install_source) out["install_source"] = qp::install_source_name(*c.install_source);
    return out;
}

// A plain value prints as a bare JSON string and a conditional one as an array of when/set
// objects, so the JSON type alone tells the two forms apart. Branches keep their stored order.
ordered_json env_value_json(const qp::EnvValue& v) {
    if (const auto* plain = v.plain()) return *plain;
    // Started as an array on purpose: a default-constructed JSON value is null, and an empty
    // branch list would then print as null instead of [].
    auto out = ordered_json::array();
    for (const auto& b : std::get<std::vector<qp::EnvValueBranch>>(v.value))
        out.push_back({{"when", condition_json(b.when)}, {"set", b.set}});
    return out;
}

// The variant is flattened into an object whose "kind" names the alternative that was held. A new
// alternative in DependencySpec needs its own branch here.
ordered_json dependency_json(const qp::DependencySpec& d) {
    using D = qp::DependencySpec;
    if (const auto* r = std::get_if<D::Registry>(&d.value)) {
        return {
            {"kind", "registry"}, {"version", r->version}, {"registry", opt(r->registry)}, {"optional", r->optional}};
    }
    if (const auto* u = std::get_if<D::Url>(&d.value)) {
        return {{"kind", "url"}, {"url", u->url}, {"version", u->version}, {"optional", u->optional}};
    }
    // Reached once Registry and Url are ruled out. std::get throws std::bad_variant_access if the
    // value holds something other than Path, so an unhandled alternative fails loudly.
    const auto& p = std::get<D::Path>(d.value);
    return {{"kind", "path"}, {"path", p.path}, {"optional", p.optional}, {"link", p.link}};
}

// Keeps the two written forms apart: a bare string stays a string, while the detailed form prints
// its three keys even when they are unset.
ordered_json python_json(const qp::PythonDependencySpec& d) {
    if (const auto* simple = std::get_if<std::string>(&d.value)) return *simple;
    const auto& det = std::get<qp::PythonDependencySpec::Detailed>(d.value);
    return {{"version", opt(det.version)}, {"optional", opt(det.optional)}, {"extras", opt(det.extras)}};
}

// Shared by the stage itself and by each of its profiles, so both print platform rules in the same
// shape. A platform without rules still appears, as {"place": []}.
ordered_json platform_staging_json(const qp::PlatformStaging& platforms) {
    auto out = ordered_json::object();
    for (const auto& [key, rules] : platforms.entries) {
        auto place = ordered_json::array();
        for (const auto& r : rules.place) place.push_back({{"from", r.from}, {"to", r.to}});
        out[key] = {{"place", place}};
    }
    return out;
}

// Serves both the stage as read (through manifest_json) and the stage that cmd_profile has
// resolved, so the outputs of "check" and "profile" can be compared key by key.
ordered_json stage_json(const qp::StageConfig& s) {
    auto profiles = ordered_json::object();
    // Profile entries carry no output_dir in this output; that key is printed for the stage alone.
    for (const auto& [name, p] : s.profile.entries) {
        profiles[name] = {{"prepack", p.prepack},
                          {"include", p.include},
                          {"exclude", p.exclude},
                          {"platform", platform_staging_json(p.platform)}};
    }
    return {{"output_dir", opt(s.output_dir)},
            {"prepack", s.prepack},
            {"include", s.include},
            {"exclude", s.exclude},
            {"platform", platform_staging_json(s.platform)},
            {"profile", profiles}};
}

// The "source" key has three forms: null when absent, a string when it is plain text, and an
// object when it is a table of names to strings.
ordered_json operator_json(const qp::OperatorDecl& o) {
    ordered_json source = nullptr;
    if (o.source) {
        if (const auto* text = o.source->text()) {
            source = *text;
        } else {
            // Replaces the null before the loop, so a table without entries prints as {} and stays
            // distinct from a missing source.
            source = ordered_json::object();
            for (const auto& [k, v] : std::get<qp::OrderedMap<std::string>>(o.source->value)) source[k] = v;
        }
    }
    return {{"kind", qp::operator_kind_name(o.kind)},
            {"type_name", o.type_name},
            {"category", o.category},
            {"label", opt(o.label)},
            {"tab_submenu", opt(o.tab_submenu)},
            {"icon", opt(o.icon)},
            {"source", source}};
}

// A script written as plain text prints as a string. The table form prints as an object whose
// "cmd" may itself be a string or an array of conditional branches, as env_value_json decides.
ordered_json scripts_json(const qp::PackageScripts& scripts) {
    auto out = ordered_json::object();
    for (const auto& [name, entry] : scripts.entries) {
        if (const auto* text = entry.plain()) {
            out[name] = *text;
            continue;
        }
        // Reached just when plain() gave null. The dereference relies on an entry being in one of
        // the two forms, so a third form would need handling before this line.
        const auto& env = *entry.env();
        out[name] = {{"cmd", env_value_json(env.cmd)},      {"python", opt(env.python)},
                     {"requirements", env.requirements},    {"label", opt(env.label)},
                     {"description", opt(env.description)}, {"package_env", env.package_env}};
    }
    return out;
}

// Builds each section first and joins them at the end. ordered_json keeps insertion order, so the
// order of the rows written here is the order of keys in the output; changing it changes the
// printed text.
ordered_json manifest_json(const qp::PackageManifest& m) {
    const auto& p = m.package;
    ordered_json package = {
        {"path", p.path.str()},
        {"name", p.name},
        {"version", p.version},
        {"description", opt(p.description)},
        {"authors", p.authors},
        {"license", opt(p.license)},
        {"readme", opt(p.readme)},
        {"homepage", opt(p.homepage)},
        {"repository", opt(p.repository)},
        {"documentation", opt(p.documentation)},
        {"keywords", p.keywords},
        {"categories", p.categories},
    };
    auto platforms = ordered_json::array();
    for (auto pl : m.compat.platforms) platforms.push_back(pl.to_string());
    // The houdini value can't go through opt(), because what is printed is its text() and not the
    // object itself. The last two keys come from method calls, so the output also shows what the
    // library works out from the table.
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
    auto dependencies = ordered_json::object();
    for (const auto& [k, d] : m.dependencies) dependencies[k] = dependency_json(d);
    auto python = ordered_json::object();
    for (const auto& [k, d] : m.python_dependencies) python[k] = python_json(d);
    auto runtime = ordered_json::object();
    for (const auto& [k, e] : m.runtime) {
        // "value" is null for an entry that has none, which differs from an entry whose value is
        // an empty string.
        runtime[k] = {{"method", qp::env_method_name(e.method)},
                      {"value", e.value ? env_value_json(*e.value) : ordered_json(nullptr)},
                      {"required", e.required}};
    }
    auto operators = ordered_json::array();
    for (const auto& o : m.operators) operators.push_back(operator_json(o));
    return ordered_json{
        {"package", package},           {"compat", compat},
        {"stage", stage_json(m.stage)}, {"registries", registries},
        {"dependencies", dependencies}, {"python_dependencies", python},
        {"runtime", runtime},           {"scripts", scripts_json(m.scripts)},
        {"operators", operators},
    };
}

// Writes to standard output, where the JSON would have gone, and returns 1 so that callers can
// write "return fail(...)". A newline is added just when the text lacks one: "bad" and "bad\n"
// print the same. The empty() test must come first, since back() on an empty string is undefined.
int fail(const std::string& text) {
    std::cout << text;
    if (text.empty() || text.back() != '\n') std::cout << '\n';
    return 1;
}

// The pattern the other file-reading commands follow: return -1 for wrong arguments, which main
// turns into the usage text and exit 2, then load the manifest, and pass a load error to fail().
int cmd_check(std::span<const std::string_view> args) {
    if (args.size() != 1) return -1;
    auto m = qp::PackageManifest::from_path(std::string(args[0]));
    if (!m) return fail(m.error().message());
    std::cout << manifest_json(*m).dump(2) << '\n';
    return 0;
}

// Lowers every runtime entry, in table order, to its Houdini package value
// (null when the entry contributes nothing).
int cmd_lower(std::span<const std::string_view> args) {
    if (args.empty()) return -1;
    auto source = qp::InstallSource::Registry;
    qp::Substitutions subs;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The i + 1 test makes an option given last, without its value, fall through to the final
        // else and count as bad usage.
        if (args[i] == "--install-source" && i + 1 < args.size()) {
            // The increment consumes the value, so the loop's own step lands on the next option.
            const auto v = args[++i];
            if (v == "dev") {
                source = qp::InstallSource::Dev;
            } else if (v == "registry") {
                source = qp::InstallSource::Registry;
            } else {
                return -1;
            }
        } else if (args[i] == "--subst" && i + 1 < args.size()) {
            const auto v = args[++i];
            // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c", and "A="
            // gives an empty value. Repeated names are all kept, in the order given.
            const auto eq = v.find('=');
            if (eq == std::string_view::npos) return -1;
            subs.emplace_back(std::string(v.substr(0, eq)), std::string(v.substr(eq + 1)));
        } else {
            return -1;
        }
    }
    // Read after the options are parsed, so bad usage is reported even when the file is unreadable
    // too.
    auto m = qp::PackageManifest::from_path(std::string(args[0]));
    if (!m) return fail(m.error().message());
    auto out = ordered_json::object();
    for (const auto& [name, entry] : m->runtime) {
        auto lowered = entry.lower(subs, source);
        // The first entry that fails ends the command. Since the result is printed after the loop,
        // no partial JSON comes before the error text.
        if (!lowered) return fail("runtime entry " + name + ": " + lowered.error().message());
        // Two layers are unwrapped: the first star opens the successful result, the second the
        // optional inside it.
        out[name] = *lowered ? ordered_json(**lowered) : ordered_json(nullptr);
    }
    std::cout << out.dump(2) << '\n';
    return 0;
}

// The profile name is passed on unchecked, so what an unknown name yields is up to
// resolved_for_profile.
int cmd_profile(std::span<const std::string_view> args) {
    if (args.size() != 2) return -1;
    auto m = qp::PackageManifest::from_path(std::string(args[0]));
    if (!m) return fail(m.error().message());
    std::cout << stage_json(m->stage.resolved_for_profile(args[1])).dump(2) << '\n';
    return 0;
}

// Prints the command as a JSON string, or null when the script has none for
// the key; an unknown script is an error.
int cmd_cmd(std::span<const std::string_view> args) {
    std::optional<std::string_view> os = qp::host_os_key();
    // The size test comes first so that args[2] is not read past the end. Three arguments, as in a
    // trailing "--os" without a key, match neither form and are bad usage. KEY itself is not
    // checked here.
    if (args.size() == 4 && args[2] == "--os") {
        os = args[3];
    } else if (args.size() != 2) {
        return -1;
    }
    auto m = qp::PackageManifest::from_path(std::string(args[0]));
    if (!m) return fail(m.error().message());
    const auto script = m->script_for(args[1]);
    if (!script) return fail("no script named " + std::string(args[1]));
    const auto cmd = script->resolve_cmd(os);
    std::cout << (cmd ? ordered_json(*cmd) : ordered_json(nullptr)).dump() << '\n';
    return 0;
}

// Prints the writer's text as it stands, with no JSON and no newline added, so the output can be
// compared byte for byte with a file.
int cmd_fmt(std::span<const std::string_view> args) {
    if (args.size() != 1) return -1;
    auto m = qp::PackageManifest::from_path(std::string(args[0]));
    if (!m) return fail(m.error().message());
    std::cout << qp::PackageTemplate::generate_manifest_toml(*m);
    return 0;
}

// The library document, or for --native the file name on a line of its own
// and then the document.
int cmd_houdini_package(std::span<const std::string_view> args) {
    // True for exactly two arguments with the flag second, so the next line refuses any other
    // second argument.
    const bool native = args.size() == 2 && args[1] == "--native";
    if (args.size() != 1 && !native) return -1;
    auto m = qp::PackageManifest::from_path(std::string(args[0]));
    if (!m) return fail(m.error().message());
    if (native) {
        auto doc = m->generate_houdini_native_package();
        if (!doc) return fail(doc.error());
        std::cout << doc->first << '\n' << doc->second.to_json_text() << '\n';
        return 0;
    }
    auto doc = m->generate_houdini_package();
    if (!doc) return fail(doc.error().message());
    std::cout << doc->to_json_text() << '\n';
    return 0;
}

// Writes a new package (named after its slug, version 0.1.0) into DIR and
// lists what it created; refuses a folder that already has a manifest.
int cmd_new(std::span<const std::string_view> args) {
    // The size test guards the read of args[1]. Arguments are positional: DIR, --path, the package
    // path, then an optional --full.
    if (args.size() < 3 || args[1] != "--path" || args.size() > 4) return -1;
    const bool full = args.size() == 4 && args[3] == "--full";
    if (args.size() == 4 && !full) return -1;
    const std::filesystem::path dir(args[0]);
    auto path = qp::PackagePath::create(std::string(args[2]));
    if (!path) return fail(path.error().message());
    // Checked before the first write, so a refused run leaves the folder as it was.
    if (std::filesystem::exists(dir / "quarn.toml")) return fail("quarn.toml already exists in " + dir.string());
    // Copied out before the next line moves *path away; a slug taken afterwards would come from a
    // moved-from object.
    const std::string name(path->slug());
    const auto manifest = qp::PackageManifest::create(std::move(*path), name, "0.1.0", std::nullopt, {}, std::nullopt);
    const auto tree = qp::PackageTemplate::create(manifest, full ? qp::TemplateLayout::Full : qp::TemplateLayout::Bare);
    for (const auto& d : tree.directories) {
        std::filesystem::create_directories(dir / d);
        std::cout << d << "/\n";
    }
    for (const auto& [file, text] : tree.files) {
        const auto target = dir / file;
        // A stream does not create missing folders, and a file may lie in one that
        // tree.directories does not list.
        std::filesystem::create_directories(target.parent_path());
        // Binary mode keeps the template's line ends as they are on every platform. The temporary
        // stream is closed at the end of this statement.
        std::ofstream(target, std::ios::binary) << text;
        std::cout << file << '\n';
    }
    return 0;
}

struct Command {
    std::string_view name;
    std::string_view usage;
    int (*run)(std::span<const std::string_view> args);  // -1: bad usage
};

// Rows are printed by usage() in this order, and main picks the first row whose name matches, so
// names must be unique.
constexpr Command kCommands[] = {
    {"check", "check FILE", cmd_check},
    {"lower", "lower FILE [--install-source dev|registry] [--subst NAME=VALUE]...", cmd_lower},
    {"profile", "profile FILE NAME", cmd_profile},
    {"cmd", "cmd FILE SCRIPT [--os KEY]", cmd_cmd},
    {"fmt", "fmt FILE", cmd_fmt},
    {"houdini-package", "houdini-package FILE [--native]", cmd_houdini_package},
    {"new", "new DIR --path creator/slug [--full]", cmd_new},
};

// Goes to standard error, so a script reading standard output does not take the help for a result.
int usage() {
    std::cerr << "usage:\n";
    for (const auto& c : kCommands) std::cerr << "  manifest-probe " << c.usage << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view name = argv[1];
    // The argc test above ensures argv + 2 is not past argv + argc. The views point into argv,
    // which lives as long as the program, so commands may keep them without copying.
    std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto& c : kCommands) {
        if (c.name != name) continue;
        const int rc = c.run(args);
        // Turns a command's -1 into the usage text and exit 2; 0 and 1 pass through as the exit
        // code.
        return rc < 0 ? usage() : rc;
    }
    return usage();
}
