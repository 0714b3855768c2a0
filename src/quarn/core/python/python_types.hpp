#pragma once
// The values Python-environment work passes around: the Python version, the
// package-manager root, a pinned set of distributions and the bookkeeping
// record of a virtual environment.

#include "quarn/core/python/python_error.hpp"

#include "foundation/json/json_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core::python {

// ~/.quarn, from HOME as set; nothing is created or checked.
[[nodiscard]] std::expected<std::filesystem::path, PythonError> quarn_root();

struct PythonVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::optional<std::uint8_t> patch;  // absent differs from 0: 3.11 != 3.11.0

    // "3", "3.11" or "3.11.2"; each part a decimal 0..255 with an optional
    // leading '+', nothing trimmed; four or more parts are refused first.
    [[nodiscard]] static std::expected<PythonVersion, PythonError> from_str(std::string_view text);
    // "3.11" without a patch, "3.11.2" with one: the text uv is given.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const PythonVersion&, const PythonVersion&) = default;
};

// {"major", "minor", "patch"} with patch always written (null when absent);
// read from that object or from a three-element array.
vo::foundation::json::Result<void> read_json(const vo::foundation::json::Value& v, PythonVersion& out);
void to_json(nlohmann::ordered_json& out, const PythonVersion& v);

// A pinned set of distributions for one Python version. Its hash names the
// shared virtual environment built from it.
struct ResolvedDependencySet {
    std::map<std::string, std::string> packages;  // normalised name -> pinned version, byte order
    PythonVersion python_version;

    // Reads `uv pip compile` output: "name[extras]==version" lines, comments
    // and blank lines skipped; a later duplicate wins. Never fails.
    [[nodiscard]] static ResolvedDependencySet from_pip_compile_output(std::string_view stdout_bytes,
                                                                       PythonVersion version);
    // The first 16 hex digits of SHA-256("python:{ver}" + "{name}:{version}"...).
    [[nodiscard]] std::string hash() const;

    friend bool operator==(const ResolvedDependencySet&, const ResolvedDependencySet&) = default;
};

vo::foundation::json::Result<void> read_json(const vo::foundation::json::Value& v, ResolvedDependencySet& out);
void to_json(nlohmann::ordered_json& out, const ResolvedDependencySet& set);

// The content of a venv's metadata.json. Times are whole seconds since the
// epoch.
struct VenvMetadata {
    std::string hash;
    ResolvedDependencySet dependency_set;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_used;
    std::vector<std::string> used_by_packages;  // "creator/slug@version", first use first, no duplicates
    std::filesystem::path path;

    // Both times set to one reading of the clock; no users yet.
    [[nodiscard]] static VenvMetadata make(std::string hash, ResolvedDependencySet set, std::filesystem::path venv_dir);

    // The pretty-printed file text (two-space indent, no final newline); fails
    // when a text is not valid UTF-8. A time before the epoch is written as 0.
    [[nodiscard]] std::expected<std::string, std::string> to_file_text() const;
    // Strict about required keys, duplicates and types; other keys are ignored.
    [[nodiscard]] static vo::foundation::json::Result<VenvMetadata> parse(std::string_view text);

    friend bool operator==(const VenvMetadata&, const VenvMetadata&) = default;
};

vo::foundation::json::Result<void> read_json(const vo::foundation::json::Value& v, VenvMetadata& out);

// Seconds since the epoch, now.
[[nodiscard]] std::int64_t unix_now();

}  // namespace quarn::core::python

template <>
struct fmt::formatter<quarn::core::python::PythonVersion> : fmt::formatter<std::string_view> {
    auto format(const quarn::core::python::PythonVersion& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
    }
};
