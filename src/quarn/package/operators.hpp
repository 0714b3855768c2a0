#pragma once
// One entry of the manifest's `operators` array. Its record is not modelled
// yet: each entry is kept exactly as read.

#include "quarn/package/toml_reader.hpp"

#include <vector>

namespace quarn::package {

struct OperatorDecl {
    TomlValue unparsed;

    [[nodiscard]] static TomlResult<std::vector<OperatorDecl>> read_list(const TomlValue& value) {
        return read_seq<OperatorDecl>(value, [](const TomlValue& v) -> TomlResult<OperatorDecl> {
            return OperatorDecl{v};
        });
    }
    friend bool operator==(const OperatorDecl&, const OperatorDecl&) = default;
};

}  // namespace quarn::package
