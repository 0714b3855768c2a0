#pragma once
// An input/output failure with the operation and the path it concerned.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn::package {

struct IoOp {
    std::string_view op;  // fixed verb phrase: "stage", "commit", "read registry index", ...
    std::filesystem::path path;
    std::error_code source;  // the cause; not part of the message

    // "failed to {op} {path}"
    [[nodiscard]] std::string message() const;

    [[nodiscard]] static IoOp wrap(std::string_view op, const std::filesystem::path& path, std::error_code source) {
        return IoOp{op, path, source};
    }
};

}  // namespace quarn::package
