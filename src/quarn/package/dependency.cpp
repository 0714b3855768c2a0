/*
 * Reads and writes the two dependency tables. On the way in, read_map hands over each entry; a
 * string is taken at once, while a table goes through try_form, which gives a record or nothing,
 * so the first form that reads cleanly wins. On the way out, a registry dependency is first
 * reduced by DependencySpecRepr::from, which decides between a plain line and a sub-table, while a
 * Python dependency is written in the form it already holds. The order in which forms are tried is
 * part of the format.
 */
#include "quarn/package/dependency.hpp"

namespace quarn::package {

namespace {

// The table forms are variants of an untagged enum: tables only, unknown keys
// ignored.
template <class Record>
std::optional<Record> try_form(const TomlValue& value, const RecordShape& shape,
                               const std::function<TomlResult<void>(Record&, std::size_t, const TomlValue&)>& field) {
    // The record starts from its defaults, so a key absent from the table leaves its field as
    // declared. A failed read drops the error with the half-filled record, because a later form
    // may still fit; the caller reports one mismatch for the whole value.
    Record out;
    auto ok = read_record(value, shape, [&](std::size_t i, const TomlValue& v) { return field(out, i, v); });
    if (!ok) return std::nullopt;
    return out;
}

// Forms ignore keys they don't know, so the order decides what a mixed table means. With `{
// version = "1", url = "u" }` the url form matches first; were the registry form tried before it,
// the table would match there and the url would be lost.
TomlResult<DependencySpec> read_dependency(const TomlValue& value) {
    // A bare string becomes a registry dependency with no registry and optional false, the one
    // shape that DependencySpecRepr::from turns back into a string.
    if (value.kind == TomlValue::Kind::String) return DependencySpec{DependencySpec::Registry{value.text, {}, false}};

    // A key's position in its array is the index passed to the matching reader below, so keys and
    // the tests on `i` must be changed together.
    static constexpr RecordField kUrl[] = {{"url", true}, {"version", true}, {"optional"}};
    static constexpr RecordField kPath[] = {{"path", true}, {"optional"}, {"link"}};
    static constexpr RecordField kRegistry[] = {{"version", true}, {"registry"}, {"optional"}};
    static constexpr RecordShape kUrlShape{"struct variant DependencySpecRepr::Url", kUrl, UnknownKeys::Ignore,
                                           Positional::None};
    static constexpr RecordShape kPathShape{"struct variant DependencySpecRepr::Path", kPath, UnknownKeys::Ignore,
                                            Positional::None};
    static constexpr RecordShape kRegistryShape{"struct variant DependencySpecRepr::Registry", kRegistry,
                                                UnknownKeys::Ignore, Positional::None};

    // A value of the wrong type makes the form fail just as a missing required key does: `{ url =
    // "u", version = 1, path = "p" }` falls through to the path form.
    if (auto url = try_form<DependencySpec::Url>(
            value, kUrlShape, [](DependencySpec::Url& r, std::size_t i, const TomlValue& v) -> TomlResult<void> {
                if (i == 0) return assign(r.url, read_string(v));
                if (i == 1) return assign(r.version, read_string(v));
                return assign(r.optional, read_bool(v));
            })) {
        return DependencySpec{std::move(*url)};
    }
    if (auto path = try_form<DependencySpec::Path>(
            value, kPathShape, [](DependencySpec::Path& r, std::size_t i, const TomlValue& v) -> TomlResult<void> {
                if (i == 0) return assign(r.path, read_string(v));
                if (i == 1) return assign(r.optional, read_bool(v));
                return assign(r.link, read_bool(v));
            })) {
        return DependencySpec{std::move(*path)};
    }
    // Tried last because its one required key, `version`, also occurs in url tables.
    if (auto reg = try_form<DependencySpec::Registry>(
            value, kRegistryShape,
            [](DependencySpec::Registry& r, std::size_t i, const TomlValue& v) -> TomlResult<void> {
                if (i == 0) return assign(r.version, read_string(v));
                if (i == 1) return assign(r.registry, read_string(v));
                return assign(r.optional, read_bool(v));
            })) {
        return DependencySpec{std::move(*reg)};
    }
    // Reached when the value is neither a string nor a fit for one of the three forms; what went
    // wrong inside each form is already gone.
    return std::unexpected(untagged_mismatch("DependencySpecRepr", value));
}

// No key is marked as required, so an empty table reads as Detailed with every field absent.
TomlResult<PythonDependencySpec> read_python_dependency(const TomlValue& value) {
    if (value.kind == TomlValue::Kind::String) return PythonDependencySpec{value.text};
    static constexpr RecordField kFields[] = {{"version"}, {"optional"}, {"extras"}};
    static constexpr RecordShape kShape{"struct variant PythonDependencySpec::Detailed", kFields, UnknownKeys::Ignore,
                                        Positional::None};
    auto detailed = try_form<PythonDependencySpec::Detailed>(
        value, kShape, [](PythonDependencySpec::Detailed& r, std::size_t i, const TomlValue& v) -> TomlResult<void> {
            if (i == 0) return assign(r.version, read_string(v));
            if (i == 1) return assign(r.optional, read_bool(v));
            return assign(r.extras, read_string_seq(v));
        });
    if (!detailed) return std::unexpected(untagged_mismatch("PythonDependencySpec", value));
    return PythonDependencySpec{std::move(*detailed)};
}

}  // namespace

// The result depends on content, not on how the entry was written: a table holding just `version =
// "1.2"` comes back as the plain string "1.2", while adding `optional = true` keeps the full
// registry form.
DependencySpecRepr DependencySpecRepr::from(const DependencySpec& spec) {
    if (const auto* r = std::get_if<DependencySpec::Registry>(&spec.value)) {
        if (!r->registry && !r->optional) return DependencySpecRepr{Simple{r->version}};
        return DependencySpecRepr{*r};
    }
    if (const auto* u = std::get_if<DependencySpec::Url>(&spec.value)) return DependencySpecRepr{*u};
    // Path is the alternative left once the two tests above have failed, so std::get finds it
    // here.
    return DependencySpecRepr{std::get<DependencySpec::Path>(spec.value)};
}

// All or nothing: when one entry fails, its error comes out through read_map and the entries
// gathered so far are discarded.
TomlResult<OrderedMap<DependencySpec>> DependencySpec::read_table(const TomlValue& value) {
    OrderedMap<DependencySpec> out;
    auto ok = read_map(value, [&](const std::string& key, const TomlValue& v) -> TomlResult<void> {
        auto spec = read_dependency(v);
        if (!spec) return std::unexpected(std::move(spec.error()));
        out.insert(key, std::move(*spec));
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<OrderedMap<PythonDependencySpec>> PythonDependencySpec::read_table(const TomlValue& value) {
    OrderedMap<PythonDependencySpec> out;
    auto ok = read_map(value, [&](const std::string& key, const TomlValue& v) -> TomlResult<void> {
        auto spec = read_python_dependency(v);
        if (!spec) return std::unexpected(std::move(spec.error()));
        out.insert(key, std::move(*spec));
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Plain entries go through the parent table's handle even after sub-tables have begun. In TOML a
// line below a `[dependencies.x]` header would belong to x, so they must not be added to the
// latest table instead.
void DependencySpec::write_field(TomlEmitter& doc, const OrderedMap<DependencySpec>& dependencies) {
    // An empty map leaves no trace in the document, not even a header.
    if (dependencies.empty()) return;
    const auto table = doc.begin_table({"dependencies"});
    for (const auto* item : dependencies.by_key()) {
        const auto& [name, spec] = *item;
        const auto repr = DependencySpecRepr::from(spec);
        if (const auto* simple = std::get_if<DependencySpecRepr::Simple>(&repr.value)) {
            doc.add_line(table, name, toml_string(simple->version));
            continue;
        }
        const auto sub = doc.begin_table({"dependencies", name});
        if (const auto* u = std::get_if<Url>(&repr.value)) {
            doc.add_line(sub, "url", toml_string(u->url));
            doc.add_line(sub, "version", toml_string(u->version));
            doc.add_line(sub, "optional", toml_bool(u->optional));
        } else if (const auto* p = std::get_if<Path>(&repr.value)) {
            doc.add_line(sub, "path", toml_string(p->path));
            doc.add_line(sub, "optional", toml_bool(p->optional));
            // A false link is left out and reads back as the same false default, whereas
            // `optional` is written for either value.
            if (p->link) doc.add_line(sub, "link", toml_bool(true));
        } else {
            const auto& r = std::get<Registry>(repr.value);
            doc.add_line(sub, "version", toml_string(r.version));
            if (r.registry) doc.add_line(sub, "registry", toml_string(*r.registry));
            doc.add_line(sub, "optional", toml_bool(r.optional));
        }
    }
}

// Unlike registry dependencies, nothing is collapsed: a Detailed holding just a version stays a
// sub-table, and one with no fields still begins its table.
void PythonDependencySpec::write_field(TomlEmitter& doc, const OrderedMap<PythonDependencySpec>& dependencies) {
    if (dependencies.empty()) return;
    const auto table = doc.begin_table({"python_dependencies"});
    for (const auto* item : dependencies.by_key()) {
        const auto& [name, spec] = *item;
        if (const auto* simple = std::get_if<std::string>(&spec.value)) {
            doc.add_line(table, name, toml_string(*simple));
            continue;
        }
        const auto& d = std::get<Detailed>(spec.value);
        const auto sub = doc.begin_table({"python_dependencies", name});
        // These tests ask whether a field is present, not whether it is true or filled, so
        // `optional = false` and an empty `extras` list survive a read and a write.
        if (d.version) doc.add_line(sub, "version", toml_string(*d.version));
        if (d.optional) doc.add_line(sub, "optional", toml_bool(*d.optional));
        if (d.extras) doc.add_line(sub, "extras", toml_array(toml_strings(*d.extras)));
    }
}

}  // namespace quarn::package
