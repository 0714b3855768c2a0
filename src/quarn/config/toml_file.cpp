/*
 * Turns a file's bytes into a parsed TOML document, and single TOML values into paths and unsigned
 * numbers. Reading, the UTF-8 check and parsing run in that order, and the first failure ends the
 * chain. The value readers test the kind before they touch the payload, and return errors without
 * a file name; parse_failure adds the path and document afterwards.
 */
#include "quarn/config/toml_file.hpp"

#include "foundation/io/file_read.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/package/path_util.hpp"

#include <fmt/format.h>

namespace quarn::config {

using package::TomlError;
using package::TomlFileError;
using package::TomlResult;
using package::TomlValue;

std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path) {
    auto out = vo::foundation::read_regular_file(path, vo::foundation::kTextFileBound);
    // A failed read skips the check and leaves below with its own error code.
    if (out && !vo::foundation::utf8::is_valid(*out))
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return out;
}

std::expected<package::TomlDocument, TomlFileError> read_toml_file(const std::filesystem::path& path,
                                                                   std::string_view op) {
    auto text = read_utf8_file(path);
    // Bad UTF-8 also lands here, as an I/O failure rather than a parse one.
    if (!text) return std::unexpected(TomlFileError{TomlFileError::Io{package::IoOp::wrap(op, path, text.error())}});
    auto doc = package::parse_toml(*text);
    if (!doc) return std::unexpected(TomlFileError{TomlFileError::Parse{path, std::move(doc.error())}});
    // Moved out because the result has another error type, so `doc` itself cannot be returned.
    return std::move(*doc);
}

TomlFileError parse_failure(const std::filesystem::path& path, const package::TomlDocument& doc, TomlError error) {
    return TomlFileError{TomlFileError::Parse{path, doc.attach(std::move(error))}};
}

TomlResult<std::filesystem::path> read_path(const TomlValue& value) {
    if (value.kind != TomlValue::Kind::String) return std::unexpected(package::invalid_type(value, "path string"));
    // No expansion happens: "~/x" keeps its tilde.
    return std::filesystem::path(value.text);
}

TomlResult<std::vector<std::filesystem::path>> read_path_seq(const TomlValue& value) {
    return package::read_seq<std::filesystem::path>(value, [](const TomlValue& v) { return read_path(v); });
}

TomlResult<std::uint64_t> read_u64(const TomlValue& value) {
    if (value.kind != TomlValue::Kind::Integer) return std::unexpected(package::invalid_type(value, "u64"));
    // Must precede the cast, which would turn -1 into 18446744073709551615; zero passes.
    if (value.integer < 0) {
        return std::unexpected(package::at_value(
            TomlError(fmt::format("invalid value: integer `{}`, expected u64", value.integer)), value));
    }
    return static_cast<std::uint64_t>(value.integer);
}

}  // namespace quarn::config
