#pragma once
// How the error every command may fail with is described for the UI's typed
// bindings: `AppError` with its `ErrorCode`, its details as a union tagged by
// "kind" (so the page can narrow on it), `PublishBlocker` and `SideFxBuild`.

#include "commands/table/type_desc.hpp"
#include "model/app_error.hpp"

#include <string_view>

namespace vo::commands::table {

// Describing AppError enters every type it refers to.
template <>
struct NamedTypeOf<model::AppError> {
    static constexpr std::string_view kName = "AppError";
    static NamedType describe(TypeCollection& types);
};

}  // namespace vo::commands::table
