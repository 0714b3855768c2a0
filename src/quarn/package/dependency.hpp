#pragma once
// The manifest's `dependencies` and `python_dependencies` tables. Entries are
// taken as written (no requirement, URL or folder is checked here); each is
// matched against its accepted forms in a fixed order.

#include "quarn/package/ordered_map.hpp"
#include "quarn/package/toml_emit.hpp"
#include "quarn/package/toml_reader.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn::package {

struct DependencySpec {
    struct Registry {
        std::string version;
        std::optional<std::string> registry;  // absent: every configured registry
        bool optional = false;
        friend bool operator==(const Registry&, const Registry&) = default;
    };
    struct Url {
        std::string url;
        std::string version;
        bool optional = false;
        friend bool operator==(const Url&, const Url&) = default;
    };
    struct Path {
        std::string path;
        bool optional = false;
        bool link = false;
        friend bool operator==(const Path&, const Path&) = default;
    };
    std::variant<Registry, Url, Path> value;

    // The `dependencies` table: a map whose entries are a string (a version
    // requirement) or a table tried as url, then path, then registry form;
    // keys a form does not know are dropped. An entry that fits no form fails
    // with "data did not match any variant of untagged enum DependencySpecRepr".
    [[nodiscard]] static TomlResult<OrderedMap<DependencySpec>> read_table(const TomlValue& value);
    // Writes `[dependencies]` (plain entries) and one sub-table per other entry.
    static void write_field(TomlEmitter& doc, const OrderedMap<DependencySpec>& dependencies);

    friend bool operator==(const DependencySpec&, const DependencySpec&) = default;
};

// The written form of a dependency: a registry dependency with no registry and
// not optional is the plain string.
struct DependencySpecRepr {
    struct Simple {
        std::string version;
        friend bool operator==(const Simple&, const Simple&) = default;
    };
    std::variant<Simple, DependencySpec::Url, DependencySpec::Path, DependencySpec::Registry> value;

    [[nodiscard]] static DependencySpecRepr from(const DependencySpec& spec);
    friend bool operator==(const DependencySpecRepr&, const DependencySpecRepr&) = default;
};

struct PythonDependencySpec {
    // Each field absent, or present (false and an empty list are values).
    struct Detailed {
        std::optional<std::string> version;
        std::optional<bool> optional;
        std::optional<std::vector<std::string>> extras;
        friend bool operator==(const Detailed&, const Detailed&) = default;
    };
    std::variant<std::string, Detailed> value;  // Simple: the requirement text

    // A string, or a table read as Detailed (other keys dropped); anything else
    // fails with "data did not match any variant of untagged enum PythonDependencySpec".
    [[nodiscard]] static TomlResult<OrderedMap<PythonDependencySpec>> read_table(const TomlValue& value);
    static void write_field(TomlEmitter& doc, const OrderedMap<PythonDependencySpec>& dependencies);

    friend bool operator==(const PythonDependencySpec&, const PythonDependencySpec&) = default;
};

}  // namespace quarn::package
