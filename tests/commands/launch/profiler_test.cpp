/*
 * Checks two steps of launching under a profiler: reading the request from JSON, and turning it
 * into a command line with a report path. Both tests are tables whose outcome, success or error,
 * is flattened to one string, so rows for failures look like rows for successes. The JSON test
 * stops at the parsed spec, while the other builds its specs directly and calls resolve on them.
 */
#include "commands/launch/profiler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::commands::launch {
namespace {

std::string render(const std::expected<ResolvedProfiler, model::AppError>& r) {
    if (!r) return "error: " + r.error().message;
    std::string out = r->program;
    for (const auto& a : r->args) out += " " + a;
    out += " | " + (r->report_path ? r->report_path->string() : std::string("<none>"));
    return out;
}

TEST(Profiler, ResolvesProgramArgumentsAndReport) {
    struct Case {
        ProfilerSpec spec;
        std::string_view base;
        std::string_view want;
    };
    // The report depends on the kind: nsys replaces the extension of the base, so /r/p.x gives
    // /r/p.nsys-rep, vtune reports the base itself and custom has none. Program names are trimmed,
    // Unicode spaces included. A blank name falls back to the tool's own, except for custom, where
    // it is an error.
    const Case cases[] = {
        {{ProfilerKind::Nsys, std::nullopt, {"--trace=cuda", "--trace=cuda"}},
         "/r/p-1",
         "nsys profile -o /r/p-1 --force-overwrite=true --trace=cuda,opengl,nvtx --trace=cuda --trace=cuda /h/houdini "
         "| /r/p-1.nsys-rep"},
        {{ProfilerKind::Nsys, "  /opt/nsys  ", {}},
         "/r/p.x",
         "/opt/nsys profile -o /r/p.x --force-overwrite=true --trace=cuda,opengl,nvtx /h/houdini | /r/p.nsys-rep"},
        {{ProfilerKind::Vtune, "   ", {"-knob", "a"}},
         "/r/p.x",
         "vtune -collect gpu-offload -r /r/p.x -knob a -- /h/houdini | /r/p.x"},
        {{ProfilerKind::Custom, " perf ", {"record", "-g"}}, "/r/p", "perf record -g /h/houdini | <none>"},
        {{ProfilerKind::Custom, "\u00a0perf\u2003", {}}, "/r/p", "perf /h/houdini | <none>"},
        {{ProfilerKind::Custom, " ", {}},
         "/r/p",
         "error: profiler 'custom' requires a 'program' (the wrapper executable to run)"},
        {{ProfilerKind::Custom, std::nullopt, {}},
         "/r/p",
         "error: profiler 'custom' requires a 'program' (the wrapper executable to run)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(render(c.spec.resolve("/h/houdini", c.base)), c.want);
    }
}

TEST(Profiler, ReadsTheRequestStrictly) {
    struct Case {
        std::string_view json;
        std::string_view want;  // "kind program extra…" or the reader's message
    };
    // Unknown keys are skipped and a null program counts as absent, but kind must appear exactly
    // once and in lower case.
    const Case cases[] = {
        {R"({"kind":"vtune"})", "vtune - "},
        {R"({"kind":"custom","program":"perf","extraArgs":["a","b"],"other":1})", "custom perf a b"},
        {R"({"kind":"nsys","program":null})", "nsys - "},
        {R"({"program":"x"})", "missing field `kind`"},
        {R"({"kind":"Nsys"})", "unknown variant `Nsys`, expected one of `nsys`, `vtune`, `custom`"},
        {R"({"kind":"nsys","kind":"vtune"})", "duplicate field `kind`"},
        {R"("nsys")", "invalid type: string \"nsys\", expected struct ProfilerSpec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto spec = foundation::json::read_text<ProfilerSpec>(c.json);
        std::string got;
        if (!spec) {
            got = spec.error().message;
        } else {
            got = std::string(to_string(spec->kind)) + " " + spec->program.value_or("-");
            for (const auto& a : spec->extra_args) got += " " + a;
            // Without extras a single space is still added, hence the trailing space in "vtune -
            // ".
            if (spec->extra_args.empty()) got += " ";
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace vo::commands::launch
