/*
 * Turns a profiler request into the command that starts Houdini under that profiler. The read_json
 * overloads fill a ProfilerSpec, and its resolve picks the program, arranges the arguments and
 * says where the report is expected. The describe functions give the same shape to the command
 * table's type collection, so the names they list have to agree with those read_json accepts.
 */
#include "commands/launch/profiler.hpp"

#include "foundation/text/trim.hpp"
#include "foundation/text/utf8.hpp"

namespace vo::commands::launch {

using model::AppError;
using model::ErrorCode;

namespace {

// Surrounding blanks are cut, and a name of blanks alone yields nothing, so resolve can treat it
// like a missing one and fall back with value_or. The trimmed text is a view into program, so the
// result is a copy of its own.
std::optional<std::string> usable_program(const std::optional<std::string>& program) {
    if (!program) return std::nullopt;
    const auto text = foundation::text::trim_unicode(*program);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::string_view to_string(ProfilerKind kind) {
    switch (kind) {
        case ProfilerKind::Nsys: return "nsys";
        case ProfilerKind::Vtune: return "vtune";
        case ProfilerKind::Custom: return "custom";
    }
    // Reached only by a value outside the three enumerators, since each of them returns above.
    return "custom";
}

std::expected<ResolvedProfiler, AppError> ProfilerSpec::resolve(std::string_view houdini_exe,
                                                                const std::filesystem::path& report_base) const {
    // Only the argument text goes through this lossy conversion; the report_path values below are
    // built from the path itself.
    const auto report = foundation::utf8::from_lossy(report_base.native());
    const auto override_program = usable_program(program);
    ResolvedProfiler out;
    switch (kind) {
        case ProfilerKind::Nsys:
            out.program = override_program.value_or("nsys");
            out.args = {"profile", "-o", report, "--force-overwrite=true", "--trace=cuda,opengl,nvtx"};
            out.args.insert(out.args.end(), extra_args.begin(), extra_args.end());
            out.args.emplace_back(houdini_exe);
            // The -o argument carries the bare base and the expected file carries the extension: a
            // base of gpu gives the argument gpu and the report path gpu.nsys-rep.
            out.report_path = std::filesystem::path(report_base).replace_extension("nsys-rep");
            break;
        case ProfilerKind::Vtune:
            out.program = override_program.value_or("vtune");
            out.args = {"-collect", "gpu-offload", "-r", report};
            out.args.insert(out.args.end(), extra_args.begin(), extra_args.end());
            // The double dash ends VTune's own options and what follows is the program to profile,
            // so extra arguments have to stand before it to reach VTune.
            out.args.emplace_back("--");
            out.args.emplace_back(houdini_exe);
            out.report_path = report_base;
            break;
        case ProfilerKind::Custom:
            if (!override_program) {
                return std::unexpected(
                    AppError(ErrorCode::ValidationError,
                             "profiler 'custom' requires a 'program' (the wrapper executable to run)"));
            }
            out.program = *override_program;
            // A custom wrapper gets no arguments beyond the user's and Houdini's executable, and
            // report_path stays empty because nothing here tells where its output goes.
            out.args = extra_args;
            out.args.emplace_back(houdini_exe);
            break;
    }
    return out;
}

foundation::json::Result<void> read_json(const foundation::json::Value& v, ProfilerKind& out) {
    auto kind = foundation::json::read_variant<ProfilerKind>(
        v, {{"nsys", ProfilerKind::Nsys}, {"vtune", ProfilerKind::Vtune}, {"custom", ProfilerKind::Custom}});
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Reached only for a known name, so a failed read leaves out as it was.
    out = *kind;
    return {};
}

foundation::json::Result<void> read_json(const foundation::json::Value& v, ProfilerSpec& out) {
    namespace json = foundation::json;
    return json::read_struct(v, "ProfilerSpec",
                             {
                                 json::field("kind", out.kind),
                                 json::field("program", out.program),
                                 json::field_or_default("extraArgs", out.extra_args),
                             });
}

}  // namespace vo::commands::launch

namespace vo::commands::table {

NamedType NamedTypeOf<launch::ProfilerKind>::describe(TypeCollection&) {
    // A new kind needs its name here, in read_json and in to_string, and a case of its own in
    // resolve.
    return NamedType{std::string(kName), {}, {"nsys", "vtune", "custom"}, true, {}};
}

NamedType NamedTypeOf<launch::ProfilerSpec>::describe(TypeCollection& types) {
    const auto text = TypeDesc::of(TypeDesc::Kind::String);
    return NamedType{std::string(kName),
                     {
                         FieldDesc{"kind", Describe<launch::ProfilerKind>::get(types), false, false},
                         FieldDesc{"program", TypeDesc::nullable(text), true, false},
                         FieldDesc{"extraArgs", TypeDesc::list(text), true, true},
                     },
                     {},
                     false,
                     {}};
}

}  // namespace vo::commands::table
