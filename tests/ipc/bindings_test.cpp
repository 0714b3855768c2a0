/*
 * Compares the generated TypeScript bindings with what the command table yields, at three levels.
 * One test runs the real catalogue program and matches its output against the checked-in JSON,
 * another maps single type descriptions to TypeScript text, and the last follows the error record
 * from the in-memory catalogue to the checked-in TypeScript source. The tests share no state, but
 * they depend on paths set by the VO_TOOLS_DIR and VO_SOURCE_DIR macros and on files in the source
 * tree.
 */
#include "ipc/bindings.hpp"
#include "commands/table/type_desc.hpp"
#include "support/files.hpp"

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
    // Output is gathered in chunks of up to 4096 bytes until fread returns 0. Appending exactly n
    // bytes matters because buf is not null-terminated.
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Waits for the program and takes its exit status, so a run that failed halfway stops here and
    // is not reported as a stale catalogue.
    ASSERT_EQ(::pclose(p), 0);
    std::ifstream in(VO_SOURCE_DIR "/ui/bindings/catalogue.json");
    ASSERT_TRUE(in) << "ui/bindings/catalogue.json is missing";
    const auto checked_in = nlohmann::json::parse(in);
    const auto generated = nlohmann::json::parse(out);
    // Parsed values are compared, not text: whitespace and the order of object keys make no
    // difference, while the order of array elements does.
    EXPECT_EQ(checked_in, generated)
        << "ui/bindings/catalogue.json is stale: run ipc-catalogue > ui/bindings/catalogue.json, then "
           "(cd ui && npm run gen:bindings)";
}

TEST(IpcBindings, TypeExpressions) {
    using K = TypeDesc::Kind;
    struct Case {
        TypeDesc type;
        std::string_view ts;
    };
    // The two nested cases pin precedence. In TypeScript [] binds tighter than |, so a list of
    // nullable Project needs parentheses, while a nullable list of strings does not.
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

TEST(IpcBindings, TheErrorRecordIsGeneratedWithDetailsTaggedByKind) {
    const auto types = catalogue_json().at("types");
    // A field that may be absent carries "optional": true besides the "| null" in its type. The
    // flag is left out for required fields, so adding "optional": false would break this
    // comparison.
    EXPECT_EQ(types.at("AppError"), nlohmann::json::parse(R"({"fields": [
        {"key": "code", "type": "ErrorCode"},
        {"key": "message", "type": "string"},
        {"key": "status", "type": "number | null", "optional": true},
        {"key": "details", "type": "AppErrorDetails | null", "optional": true}]})"));
    // A union is stored as one alias string, so the order of its members is part of what is
    // checked.
    EXPECT_EQ(types.at("AppErrorDetails").at("alias"),
              "HoudiniBuildUnavailableDetails | PackageNotPublishableDetails | PayloadTooLargeDetails | "
              "SidefxNotLinkedDetails");
    struct Case {
        std::string_view type;
        std::string_view fields;
    };
    // The type of kind includes its own quotes, which makes it a TypeScript string literal type
    // and not the name of a type. That literal is what tells the four details records apart.
    // PublishBlocker and SideFxBuild have no kind because they are only elements of the arrays
    // inside those records.
    const Case cases[] = {
        {"HoudiniBuildUnavailableDetails",
         R"([{"key": "kind", "type": "\"houdini_build_unavailable\""}, {"key": "requestedVersion", "type": "string"},
             {"key": "versionKey", "type": "string"}, {"key": "availableBuilds", "type": "SideFxBuild[]"}])"},
        {"PackageNotPublishableDetails",
         R"([{"key": "kind", "type": "\"package_not_publishable\""}, {"key": "blockers", "type": "PublishBlocker[]"}])"},
        {"PayloadTooLargeDetails",
         R"([{"key": "kind", "type": "\"payload_too_large\""}, {"key": "sizeBytes", "type": "number | null"},
             {"key": "maxBytes", "type": "number | null"}])"},
        {"SidefxNotLinkedDetails",
         R"([{"key": "kind", "type": "\"sidefx_not_linked\""}, {"key": "reauth", "type": "boolean"}])"},
        {"PublishBlocker",
         R"([{"key": "path", "type": "string"}, {"key": "slug", "type": "string | null"}, {"key": "reason", "type": "string"}])"},
        {"SideFxBuild",
         R"([{"key": "build", "type": "string"}, {"key": "date", "type": "string"}, {"key": "release", "type": "string"},
             {"key": "status", "type": "string"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // at() throws when a type is missing, so an absent record fails the test at once; the
        // trace above names the case.
        EXPECT_EQ(types.at(std::string(c.type)).at("fields"), nlohmann::json::parse(c.fields));
    }
    EXPECT_EQ(types.at("ErrorCode").at("alias"),
              R"("unauthorized" | "api_error" | "database_error" | "filesystem_error" | "package_error" | )"
              R"("houdini_error" | "network_error" | "validation_error" | "rate_limited" | "internal_error" | )"
              R"("payload_too_large" | "sidefx_not_linked")");

    // The checked-in TypeScript declares the union, so the page can narrow `details` on "kind".
    const std::string ts = vo::test::read_file(VO_SOURCE_DIR "/ui/src/bindings.ts");
    ASSERT_FALSE(ts.empty());
    // These are exact substring searches, so indentation, semicolons and the "?" of the optional
    // field must match the generator's formatting.
    for (std::string_view line :
         {"export type AppErrorDetails = HoudiniBuildUnavailableDetails | PackageNotPublishableDetails | "
          "PayloadTooLargeDetails | SidefxNotLinkedDetails;",
          "  kind: \"payload_too_large\";", "  details?: AppErrorDetails | null;"})
        EXPECT_NE(ts.find(line), std::string::npos) << line;
}
