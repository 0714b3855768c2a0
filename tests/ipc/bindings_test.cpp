#include "ipc/bindings.hpp"
#include "ipc/type_desc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

using namespace vo::ipc;

TEST(IpcBindings, CheckedInCatalogueMatchesTheCommandTable) {
    // Runs the real helper program the bindings are regenerated with.
    FILE* p = ::popen(VO_TOOLS_DIR "/ipc-catalogue", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0);
    std::ifstream in(VO_SOURCE_DIR "/ui/bindings/catalogue.json");
    ASSERT_TRUE(in) << "ui/bindings/catalogue.json is missing";
    const auto checked_in = nlohmann::json::parse(in);
    const auto generated = nlohmann::json::parse(out);
    EXPECT_EQ(checked_in, generated)
        << "ui/bindings/catalogue.json is stale: run ipc-catalogue > ui/bindings/catalogue.json, then "
           "(cd ui && npm run gen:bindings)";
}

TEST(IpcBindings, TypeExpressions) {
    using K = TypeDesc::Kind;
    struct Case { TypeDesc type; std::string_view ts; };
    const Case cases[] = {
        {TypeDesc::of(K::U64), "number"},
        {TypeDesc::of(K::Json), "unknown"},
        {TypeDesc::of(K::Unit), "null"},
        {TypeDesc::list(TypeDesc::of(K::String)), "string[]"},
        {TypeDesc::list(TypeDesc::nullable(TypeDesc::ref("Project"))), "(Project | null)[]"},
        {TypeDesc::nullable(TypeDesc::list(TypeDesc::of(K::String))), "string[] | null"},
        {TypeDesc::map(TypeDesc::of(K::String), TypeDesc::of(K::Bool)), "Record<string, boolean>"},
    };
    for (const auto& c : cases) EXPECT_EQ(typescript_type(c.type), c.ts);
}
