/*
 * Turns a TOML lock file into a LockFile value, or into a LockError saying why it could not.
 * Loading parses the document, then walks down from the root: each table has a reader that lists
 * its keys and stores each value by its position in that list. The readers nest, with the root
 * calling those for the package, the two dependency maps and the metadata, and a dependency
 * calling the one for its source. An error at any depth is handed back up unchanged by these
 * readers, and the loader finally joins it with the path and the document.
 */
#include "quarn/core/project/lock_file.hpp"

#include "quarn/config/toml_file.hpp"
#include "quarn/package/toml_reader.hpp"

namespace quarn::core {

using config::assign_opt;
using package::RecordField;
using package::RecordShape;
using package::TomlResult;
using package::TomlValue;

namespace {

// Single place where the record shapes here get their table policy, so a change to it reaches all
// the readers at once.
constexpr RecordShape shape(std::string_view expecting, std::span<const RecordField> fields) {
    return config::lenient_table(expecting, fields);
}

// The callback receives the index of the key in kFields, so 0 is the name and 1 the version.
// Reordering the list without changing the test would swap the two values.
TomlResult<LockPackageInfo> read_package(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"name", true}, {"version", true}};
    static constexpr RecordShape kShape = shape("struct LockPackageInfo", kFields);
    LockPackageInfo out;
    auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        return package::assign(field == 0 ? out.name : out.version, package::read_string(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Only the keys of the case that `type` names are read.
TomlResult<LockedSource> read_source(const TomlValue& value) {
    // The order matters: the comparisons below use index 0 for url and 1 for path. The same list
    // is passed to the unknown-variant error, so a new case has to be added here as well as given
    // a branch.
    static constexpr std::string_view kTags[] = {"url", "path"};
    if (!value.is_map()) return std::unexpected(package::invalid_type(value, "internally tagged enum LockedSource"));
    // The tag is looked up before any other key is read, so "type" may stand anywhere in the
    // table.
    const TomlValue* tag = value.find("type");
    if (tag == nullptr) return std::unexpected(package::at_value(package::missing_field("type"), value));
    // For errors about the tag itself: they are placed at the tag's value and carry the key
    // "type". A missing tag has no value to point at, so that error is placed at the enclosing
    // table instead.
    auto tag_error = [&](package::TomlError e) {
        e = package::at_value(std::move(e), *tag);
        e.add_key("type");
        return std::unexpected(std::move(e));
    };
    if (tag->kind != TomlValue::Kind::String) return tag_error(package::invalid_type(*tag, "variant identifier"));

    // The comparison is exact, so "URL" is not taken for "url" and ends in the unknown-variant
    // error.
    if (tag->text == kTags[0]) {
        // The same table is read again in full, so the shape also meets the "type" key, which is
        // not in this list.
        static constexpr RecordField kFields[] = {{"url", true}, {"version", true}};
        static constexpr RecordShape kShape = shape("struct variant LockedSource::Url", kFields);
        LockedSource::Url url;
        auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
            return package::assign(field == 0 ? url.url : url.version, package::read_string(v));
        });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return LockedSource{std::move(url)};
    }
    if (tag->text == kTags[1]) {
        static constexpr RecordField kFields[] = {{"path", true}};
        static constexpr RecordShape kShape = shape("struct variant LockedSource::Path", kFields);
        LockedSource::Path path;
        auto ok = package::read_record(value, kShape, [&](std::size_t, const TomlValue& v) -> TomlResult<void> {
            // The index is ignored because the list holds a single key. The value goes through the
            // path reader, unlike the url case, which takes plain strings.
            return package::assign(path.path, config::read_path(v));
        });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return LockedSource{std::move(path)};
    }
    return tag_error(package::unknown_variant(tag->text, kTags));
}

// The checksum is the one key not marked true, and the one stored through assign_opt. The source
// falls to the default branch as index 2 and is itself a table, so its errors come up through this
// reader.
TomlResult<LockedDependency> read_dependency(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"version", true}, {"checksum"}, {"source", true}};
    static constexpr RecordShape kShape = shape("struct LockedDependency", kFields);
    LockedDependency out;
    auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: return package::assign(out.version, package::read_string(v));
            case 1: return assign_opt(out.checksum, package::read_string(v));
            default: return package::assign(out.source, read_source(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<LockedPythonDependency> read_python_dependency(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"version", true}};
    static constexpr RecordShape kShape = shape("struct LockedPythonDependency", kFields);
    LockedPythonDependency out;
    auto ok = package::read_record(value, kShape, [&](std::size_t, const TomlValue& v) -> TomlResult<void> {
        return package::assign(out.version, package::read_string(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<LockMetadata> read_metadata(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"generated_at"}, {"quarn_version"}, {"platform"}};
    static constexpr RecordShape kShape = shape("struct LockMetadata", kFields);
    LockMetadata out;
    // Runs parallel to kFields, so the index picks the destination directly: 2 is "platform" and
    // lands in out.platform. A new key needs an entry at the same position in both arrays.
    std::optional<std::string>* slots[] = {&out.generated_at, &out.quarn_version, &out.platform};
    auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        return assign_opt(*slots[field], package::read_string(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Reads a table whose keys are names chosen by the user, such as dependencies, into a map. T
// follows from the reader passed in, so read_dependency yields a map of LockedDependency. The
// result is ordered by name, not by position in the file. If an entry fails, its error is returned
// and the entries gathered so far are dropped.
template <class T>
TomlResult<std::map<std::string, T>> read_named(const TomlValue& value, TomlResult<T> (*read_one)(const TomlValue&)) {
    std::map<std::string, T> out;
    auto ok = package::read_map(value, [&](const std::string& key, const TomlValue& v) -> TomlResult<void> {
        auto entry = read_one(v);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.insert_or_assign(key, std::move(*entry));
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<LockFile> read_lock(const TomlValue& root) {
    static constexpr RecordField kFields[] = {
        {"package", true}, {"dependencies"}, {"python_dependencies"}, {"metadata"}};
    static constexpr RecordShape kShape = shape("struct LockFile", kFields);
    LockFile out;
    auto ok = package::read_record(root, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: return package::assign(out.package, read_package(v));
            case 1: return package::assign(out.dependencies, read_named(v, read_dependency));
            case 2: return package::assign(out.python_dependencies, read_named(v, read_python_dependency));
            // Index 3, the metadata table. It is optional as a whole, and so is each of the three
            // values inside it.
            default: return assign_opt(out.metadata, read_metadata(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

}  // namespace

// A document that cannot be read or parsed fails with the error from read_toml_file; one that
// parses but does not fit the expected tables fails through parse_failure.
std::expected<LockFile, LockError> LockFile::load(const std::filesystem::path& path) {
    auto doc = config::read_toml_file(path, "read TOML lock file");
    if (!doc) return std::unexpected(LockError{std::move(doc.error())});
    auto lock = read_lock(doc->root);
    // The parsed document must still be alive here, since the message is built from it together
    // with the path and the reader's error.
    if (!lock) return std::unexpected(LockError{config::parse_failure(path, *doc, std::move(lock.error()))});
    return std::move(*lock);
}

}  // namespace quarn::core
