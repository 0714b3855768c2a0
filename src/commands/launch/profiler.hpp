#pragma once
// Running Houdini under a profiler: Nsight Systems, VTune, or any wrapper the
// user names. Resolving a request gives the program to start instead of
// Houdini, its arguments (Houdini's executable last) and where the report is
// expected.

#include "commands/table/type_desc.hpp"
#include "foundation/json/json_reader.hpp"
#include "model/app_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::commands::launch {

enum class ProfilerKind { Nsys, Vtune, Custom };

// "nsys", "vtune", "custom".
[[nodiscard]] std::string_view to_string(ProfilerKind kind);

struct ResolvedProfiler {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> report_path;
};

struct ProfilerSpec {
    ProfilerKind kind = ProfilerKind::Nsys;
    // Overrides the program; required for a custom profiler. Blank counts as absent.
    std::optional<std::string> program;
    // Placed after the kind's own arguments, before Houdini's executable.
    std::vector<std::string> extra_args;

    // Checks nothing on disk; a custom profiler without a program is a validation_error.
    [[nodiscard]] std::expected<ResolvedProfiler, model::AppError> resolve(
        std::string_view houdini_exe, const std::filesystem::path& report_base) const;
};

// {"kind": …, "program"?: …, "extraArgs"?: […]}; other keys are ignored.
foundation::json::Result<void> read_json(const foundation::json::Value& v, ProfilerKind& out);
foundation::json::Result<void> read_json(const foundation::json::Value& v, ProfilerSpec& out);

}  // namespace vo::commands::launch

namespace vo::commands::table {

template <>
struct NamedTypeOf<launch::ProfilerKind> {
    static constexpr std::string_view kName = "ProfilerKind";
    static NamedType describe(TypeCollection& types);
};
template <>
struct NamedTypeOf<launch::ProfilerSpec> {
    static constexpr std::string_view kName = "ProfilerSpec";
    static NamedType describe(TypeCollection& types);
};

}  // namespace vo::commands::table
