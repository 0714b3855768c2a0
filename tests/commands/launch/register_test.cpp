/*
 * Runs typed profiler names through build_profiler_spec and compares each resulting spec,
 * flattened to one string of kind and program, with the expected text.
 */
#include "commands/launch/register.hpp"

#include <gtest/gtest.h>

namespace vo::commands::launch {
namespace {

TEST(RemoteProfiler, NamesTheBuiltInsLooselyAndRunsAnyOtherNameAsGiven) {
    struct Case {
        std::optional<std::string> profiler;
        std::string_view want;  // kind, then the program in brackets
    };
    const Case cases[] = {
        {"nsys", "nsys []"},
        {" NSYS ", "nsys []"},
        {"Nsight", "nsys []"},
        {"VTune", "vtune []"},
        {"perf", "custom [perf]"},
        {" perf ", "custom [ perf ]"},
        {"", "custom []"},
        {std::nullopt, "none"},
        // Unicode white space around a name, as a typed one may carry (U+00A0, U+3000).
        {"\xC2\xA0vtune\xE3\x80\x80", "vtune []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profiler.value_or("<absent>"));
        const auto spec = build_profiler_spec(c.profiler, std::vector<std::string>{"--trace=cuda"});
        // An absent name yields no spec and keeps "none", while an empty name yields a custom spec
        // and prints "custom []".
        std::string got = "none";
        if (spec) {
            // An unset program and an empty one both print as empty brackets.
            got = std::string(to_string(spec->kind)) + " [" + spec->program.value_or("") + "]";
            EXPECT_EQ(spec->extra_args, std::vector<std::string>{"--trace=cuda"});
        }
        EXPECT_EQ(got, c.want);
    }
    // Absent extra arguments become an empty list, not a missing spec.
    EXPECT_TRUE(build_profiler_spec("vtune", std::nullopt)->extra_args.empty());
}

}  // namespace
}  // namespace vo::commands::launch
