/*
 * Words a TOML file failure by testing which alternative the error variant holds.
 */
#include "quarn/package/toml_file_error.hpp"

#include "quarn/package/path_util.hpp"

namespace quarn::package {

std::string TomlFileError::message() const {
    if (const auto* io = std::get_if<Io>(&error)) return io->op.message();
    if (const auto* parse = std::get_if<Parse>(&error)) {
        return "Failed to parse TOML file: " + path_util::display(parse->path);
    }
    // Reached for Serialize; its `source`, like Parse's, stays out of the text and must be read
    // from `error`.
    return "Failed to serialize TOML";
}

}  // namespace quarn::package
