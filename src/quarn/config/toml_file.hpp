#pragma once
// Reading the package manager's own TOML files (the configuration files and
// the lock file): whole-file UTF-8 reads, one parse, and the value readers
// that these files share beyond the strict record layer.

#include "quarn/package/toml_file_error.hpp"
#include "quarn/package/toml_reader.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn::config {

// The whole file as text. Bytes that are not UTF-8 fail with
// `errc::illegal_byte_sequence`, as does any open or read error with its own code.
[[nodiscard]] std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path);

// Reads and parses one TOML file. A read failure is the I/O case with `op`
// ("read TOML file", "read TOML lock file") and the path; a syntax error the
// parse case naming the path.
[[nodiscard]] std::expected<package::TomlDocument, package::TomlFileError> read_toml_file(
    const std::filesystem::path& path, std::string_view op);

// The parse case for a record that failed to read from `doc`, with the
// document attached so the cause can quote the offending line.
[[nodiscard]] package::TomlFileError parse_failure(const std::filesystem::path& path, const package::TomlDocument& doc,
                                                   package::TomlError error);

// A string taken as a path, as written ("path string" in type errors).
[[nodiscard]] package::TomlResult<std::filesystem::path> read_path(const package::TomlValue& value);
[[nodiscard]] package::TomlResult<std::vector<std::filesystem::path>> read_path_seq(const package::TomlValue& value);
// A non-negative integer ("u64"); a negative one is an invalid value.
[[nodiscard]] package::TomlResult<std::uint64_t> read_u64(const package::TomlValue& value);

// Tables of these files ignore keys they do not know and must be tables: the
// positional array form is not accepted.
constexpr package::RecordShape lenient_table(std::string_view expecting, std::span<const package::RecordField> fields) {
    return package::RecordShape{expecting, fields, package::UnknownKeys::Ignore, package::Positional::None};
}

// Stores a successfully read value in an optional slot, or passes the error on.
template <class T>
package::TomlResult<void> assign_opt(std::optional<T>& slot, package::TomlResult<T>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    slot = std::move(*result);
    return {};
}

}  // namespace quarn::config
