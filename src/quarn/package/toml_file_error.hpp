#pragma once
// Failure to read or write a TOML file of the package manager.

#include "quarn/package/io_error.hpp"
#include "quarn/package/toml_reader.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace quarn::package {

struct TomlFileError {
    struct Io {
        IoOp op;
    };
    struct Parse {
        std::filesystem::path path;
        TomlError source;
    };
    struct Serialize {
        std::string source;
    };
    std::variant<Io, Parse, Serialize> error;

    // The IoOp's message; "Failed to parse TOML file: {path}"; "Failed to serialize TOML".
    [[nodiscard]] std::string message() const;
};

}  // namespace quarn::package
