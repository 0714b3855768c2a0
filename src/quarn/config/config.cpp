/*
 * Produces the effective configuration by layering: built-in defaults, then the user's file, then
 * the file under the current directory, each later layer winning field by field. A file is parsed
 * into an overlay whose fields are all optional, and applying the overlay changes only what the
 * file named. The record readers turn TOML tables into overlays and pass the first error up, so a
 * bad file fails the whole load. Saving goes the other way: the complete configuration is rendered
 * to text first and then written in a single atomic step.
 */
#include "quarn/config/config.hpp"

#include "foundation/io/app_dirs.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/config/debug_path.hpp"
#include "quarn/config/toml_file.hpp"
#include "quarn/package/atomic_write.hpp"
#include "quarn/package/path_util.hpp"
#include "quarn/package/toml_emit.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace quarn::config {

namespace fs = std::filesystem;
namespace log = vo::foundation::log;
using package::RecordField;
using package::RecordShape;
using package::TomlResult;
using package::TomlValue;

namespace {

constexpr std::string_view kTarget = "quarn_config";

// Each record reader below builds its shape here, so all configuration tables share the same
// leniency.
constexpr RecordShape shape(std::string_view expecting, std::span<const RecordField> fields) {
    return config::lenient_table(expecting, fields);
}

// The callback receives a field's position in `kFields`, so the order of that array and the
// branches below must change together. The other readers follow the same pattern.
TomlResult<InstallOverlay> read_install(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"path"}, {"parallel_downloads"}};
    static constexpr RecordShape kShape = shape("struct InstallOverlay", kFields);
    InstallOverlay out;
    auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        if (field == 0) return assign_opt(out.path, package::read_string(v));
        return assign_opt(out.parallel_downloads, read_u64(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<StorageOverlay> read_storage(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"home_dir"}, {"cache_dir"}, {"packages_dir"}, {"registry_cache_dir"}};
    static constexpr RecordShape kShape = shape("struct StorageOverlay", kFields);
    StorageOverlay out;
    // Indexed by field position, so the slots must stay in the order of `kFields`; swapping two
    // entries would silently store one directory under another's name.
    std::optional<fs::path>* slots[] = {&out.home_dir, &out.cache_dir, &out.packages_dir, &out.registry_cache_dir};
    auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        return assign_opt(*slots[field], read_path(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<ProjectsOverlay> read_projects(const TomlValue& value) {
    static constexpr RecordField kFields[] = {
        {"explicit_paths"}, {"search_roots"}, {"max_search_depth"}, {"ignore_patterns"}};
    static constexpr RecordShape kShape = shape("struct ProjectsOverlay", kFields);
    ProjectsOverlay out;
    auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: return assign_opt(out.explicit_paths, read_path_seq(v));
            case 1: return assign_opt(out.search_roots, read_path_seq(v));
            case 2: return assign_opt(out.max_search_depth, read_u64(v));
            // The last field is handled by `default`, so a field added to `kFields` needs its own
            // case, or it would be read as ignore patterns.
            default: return assign_opt(out.ignore_patterns, package::read_string_seq(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<SigningOverlay> read_signing(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"key_path"}};
    static constexpr RecordShape kShape = shape("struct SigningOverlay", kFields);
    SigningOverlay out;
    auto ok = package::read_record(value, kShape, [&](std::size_t, const TomlValue& v) -> TomlResult<void> {
        return assign_opt(out.key_path, read_path(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Unlike a manifest's registry entry, a configured one ignores keys it does not know.
TomlResult<RegistrySourceConfig> read_registry(const TomlValue& value) {
    static constexpr RecordField kFields[] = {{"name", true}, {"url", true}, {"type", true}};
    static constexpr RecordShape kShape = shape("struct RegistrySourceConfig", kFields);
    RegistrySourceConfig out;
    auto ok = package::read_record(value, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            // These members are plain values rather than optionals: a registry entry is read as a
            // complete record and is never merged field by field with an entry from an earlier
            // layer.
            case 0: return package::assign(out.name, package::read_string(v));
            case 1: return package::assign(out.url, package::read_string(v));
            default: return package::assign(out.type, package::read_registry_type(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

TomlResult<ConfigOverlay> read_overlay(const TomlValue& root) {
    static constexpr RecordField kFields[] = {{"install"}, {"storage"}, {"projects"}, {"registries"}, {"signing"}};
    static constexpr RecordShape kShape = shape("struct ConfigOverlay", kFields);
    ConfigOverlay out;
    auto ok = package::read_record(root, kShape, [&](std::size_t field, const TomlValue& v) -> TomlResult<void> {
        switch (field) {
            case 0: return assign_opt(out.install, read_install(v));
            case 1: return assign_opt(out.storage, read_storage(v));
            case 2: return assign_opt(out.projects, read_projects(v));
            // One malformed entry fails the entire list, and with it the overlay.
            case 3: return assign_opt(out.registries, package::read_seq<RegistrySourceConfig>(v, read_registry));
            default: return assign_opt(out.signing, read_signing(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Any stat failure counts as "no file", including a directory that may not be searched. Symbolic
// links are followed, so a dangling one is also absent. A directory with this name does pass, and
// it is left to the later read to report it.
bool has_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Replaces the whole value, lists included: search roots [a, b] overlaid with [c] become [c], and
// an explicit empty list clears the earlier one. Only an absent value keeps what was there.
template <class T>
void replace_if(T& slot, const std::optional<T>& value) {
    if (value) slot = *value;
}

// Paths are written as TOML strings; one that is not UTF-8 cannot be.
struct PathRenderer {
    // Stays set once any path fails, which lets the caller render a whole document and check a
    // single time at the end. Text rendered after a failure must be discarded.
    bool failed = false;
    std::string operator()(const fs::path& path) {
        if (!vo::foundation::utf8::is_valid(path.native())) failed = true;
        return package::toml_string(path.native());
    }
    std::string operator()(const std::vector<fs::path>& paths) {
        std::vector<std::string> values;
        values.reserve(paths.size());
        for (const auto& p : paths) values.push_back((*this)(p));
        return package::toml_array(values);
    }
};

}  // namespace

fs::path default_home_dir() {
    // The application's own home: $HOME, else the account's home folder.
    const auto home = vo::foundation::paths::user_home_dir();
    // With no home folder the result is relative, so it follows whatever the current directory is
    // when the path is used.
    if (!home || home->empty()) return fs::path(".quarn");
    return *home / ".quarn";
}

// Derives the complete layout from one directory: "/data" gives "/data/cache", "/data/packages"
// and "/data/registry". Both the defaults and an overlay's `home_dir` come through here, so the
// layout is defined once.
StorageConfig StorageConfig::under(const fs::path& home) {
    return StorageConfig{home, home / "cache", home / "packages", home / "registry"};
}

StorageConfig StorageConfig::defaults() { return under(default_home_dir()); }

fs::path StorageConfig::package_dir(std::string_view name, std::string_view version) const {
    return packages_dir / fmt::format("{}@{}", name, version);
}

// Stops at the first failure and leaves the directories created so far in place. Existing
// directories are not an error, so calling it again is harmless.
std::expected<void, std::error_code> StorageConfig::ensure_directories() const {
    for (const auto* dir : {&home_dir, &cache_dir, &packages_dir, &registry_cache_dir}) {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return std::unexpected(ec);
    }
    return {};
}

// Only computes paths under the project root; nothing is created until `ensure_directories`, which
// makes the packages folder but neither of the two files.
ProjectPaths ProjectPaths::for_root(const fs::path& root) {
    return ProjectPaths{root / ".quarn" / "packages", root / "quarn.lock", root / "quarn.toml"};
}

std::expected<void, std::error_code> ProjectPaths::ensure_directories() const {
    std::error_code ec;
    fs::create_directories(packages_dir, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

fs::path ProjectPaths::package_manifest_path(const package::PackagePath& path) const {
    return packages_dir / fmt::format("{}.json", path.file_stem());
}

// Storage is filled in at run time because its paths depend on the home directory; the other
// sections keep their member defaults.
Config Config::defaults() {
    Config config;
    config.storage = StorageConfig::defaults();
    return config;
}

// The order of the two blocks sets the precedence: the project file is applied second and
// therefore overrides the user file. A missing file is skipped, but one that exists and cannot be
// read or parsed ends the load with its error, and no partly merged configuration is returned.
std::expected<Config, TomlFileError> Config::load() {
    Config config = defaults();

    const auto user_file = default_home_dir() / "config.toml";
    if (has_metadata(user_file)) {
        log::debug(kTarget, "Loading user config from {}", debug_path(user_file));
        auto overlay = ConfigOverlay::load(user_file);
        if (!overlay) return std::unexpected(std::move(overlay.error()));
        overlay->apply_to(config);
    }

    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    // Without a current directory, for example when it has been deleted, the project layer is
    // skipped rather than reported, and the user's settings still load.
    if (!ec) {
        // When the program runs from the home folder this can be the same file as the user's.
        // Applying it twice gives the same result, since overlays replace values and never append.
        const auto project_file = cwd / ".quarn" / "config.toml";
        if (has_metadata(project_file)) {
            log::debug(kTarget, "Loading project config from {}", debug_path(project_file));
            auto overlay = ConfigOverlay::load(project_file);
            if (!overlay) return std::unexpected(std::move(overlay.error()));
            overlay->apply_to(config);
            log::debug(kTarget, "Loaded project configuration from {}", debug_path(project_file));
        }
    }
    return config;
}

std::expected<std::string, TomlFileError> Config::to_toml() const {
    using package::toml_string;
    using package::TomlEmitter;
    PathRenderer path;
    TomlEmitter doc;

    // Has to come before the first table, because in TOML a key after a table header belongs to
    // that table. Writing the empty list out also matters on reload: it replaces the earlier
    // registries, whereas a missing key would leave them in place.
    if (registries.empty()) doc.add_line(TomlEmitter::kRoot, "registries", "[]");

    const auto inst = doc.begin_table({"install"});
    doc.add_line(inst, "path", toml_string(install.path));
    doc.add_line(inst, "parallel_downloads", std::to_string(install.parallel_downloads));

    const auto store = doc.begin_table({"storage"});
    doc.add_line(store, "home_dir", path(storage.home_dir));
    doc.add_line(store, "cache_dir", path(storage.cache_dir));
    doc.add_line(store, "packages_dir", path(storage.packages_dir));
    doc.add_line(store, "registry_cache_dir", path(storage.registry_cache_dir));

    const auto proj = doc.begin_table({"projects"});
    doc.add_line(proj, "explicit_paths", path(projects.explicit_paths));
    doc.add_line(proj, "search_roots", path(projects.search_roots));
    doc.add_line(proj, "max_search_depth", std::to_string(projects.max_search_depth));
    doc.add_line(proj, "ignore_patterns", package::toml_array(package::toml_strings(projects.ignore_patterns)));

    package::write_registries(doc, registries);

    const auto sign = doc.begin_table({"signing"});
    // TOML has no null, so an unset key path is shown by leaving the key out; the reader then sees
    // an absent field.
    if (signing.key_path) doc.add_line(sign, "key_path", path(*signing.key_path));

    // Checked once all paths have been rendered, so the partly invalid document never leaves this
    // function.
    if (path.failed) {
        return std::unexpected(TomlFileError{TomlFileError::Serialize{"path contains invalid UTF-8 characters"}});
    }
    return doc.finish();
}

std::expected<void, TomlFileError> Config::save(const fs::path& target) const {
    const auto parent = target.parent_path();
    // A bare file name such as "config.toml" has an empty parent, and there is no directory to
    // create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            return std::unexpected(
                TomlFileError{TomlFileError::Io{package::IoOp::wrap("create config parent directory", parent, ec)}});
        }
    }
    // Rendering finishes before the target is touched, so a configuration that cannot be written
    // as TOML leaves the existing file as it was.
    auto text = to_toml();
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = package::atomic_write::atomic_write(target, *text); !written) {
        return std::unexpected(TomlFileError{TomlFileError::Io{std::move(written.error())}});
    }
    log::info(kTarget, "Saved configuration to {}", debug_path(target));
    return {};
}

// Writes the file that `load` reads as its first layer. A configuration obtained from `load`
// already has the project layer merged in, so saving it here stores those values for the user as
// well.
std::expected<void, TomlFileError> Config::save_user_config() const { return save(default_home_dir() / "config.toml"); }

std::expected<ConfigOverlay, TomlFileError> ConfigOverlay::load(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (!text) {
        return std::unexpected(
            TomlFileError{TomlFileError::Io{package::IoOp::wrap("read TOML file", path, text.error())}});
    }
    return parse(*text, path);
}

// Works on text alone; `path` only labels errors and is never opened. Syntax errors and
// well-formed TOML of the wrong shape both come back as errors that name the path.
std::expected<ConfigOverlay, TomlFileError> ConfigOverlay::parse(std::string_view text, const fs::path& path) {
    auto doc = package::parse_toml(text);
    if (!doc) return std::unexpected(TomlFileError{TomlFileError::Parse{path, std::move(doc.error())}});
    auto overlay = read_overlay(doc->root);
    if (!overlay) return std::unexpected(parse_failure(path, *doc, std::move(overlay.error())));
    return std::move(*overlay);
}

// Fields the overlay leaves out keep the value from the layer below, so call this from the lowest
// precedence to the highest.
void ConfigOverlay::apply_to(Config& config) const {
    if (install) {
        replace_if(config.install.path, install->path);
        replace_if(config.install.parallel_downloads, install->parallel_downloads);
    }
    if (storage) {
        // Must run before the three replacements below, because it resets all four directories,
        // including ones an earlier layer set. If the user file sets `packages_dir` to "/p" and
        // the project file sets only `home_dir` to "/h", the result is "/h/packages". Directories
        // named in this same overlay are applied afterwards and win over the derived ones.
        if (storage->home_dir) config.storage = StorageConfig::under(*storage->home_dir);
        replace_if(config.storage.cache_dir, storage->cache_dir);
        replace_if(config.storage.packages_dir, storage->packages_dir);
        replace_if(config.storage.registry_cache_dir, storage->registry_cache_dir);
    }
    if (projects) {
        replace_if(config.projects.explicit_paths, projects->explicit_paths);
        replace_if(config.projects.search_roots, projects->search_roots);
        replace_if(config.projects.max_search_depth, projects->max_search_depth);
        replace_if(config.projects.ignore_patterns, projects->ignore_patterns);
    }
    // Registries are not merged by name: a project file that lists one registry drops those from
    // the user file.
    replace_if(config.registries, registries);
    // The target is itself optional, so it is assigned directly; the check keeps a signing table
    // without a key path from clearing an earlier one.
    if (signing && signing->key_path) config.signing.key_path = signing->key_path;
}

}  // namespace quarn::config
