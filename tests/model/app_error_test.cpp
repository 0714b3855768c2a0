/*
 * Fixes the exact text of AppError in its JSON, plain and debug forms, the joining of error
 * causes, and the reading of publish blockers from JSON. Table-driven cases compare whole strings,
 * so key order, nulls and left-out fields are all part of what is checked. One AppError is sent
 * through each JSON writer in turn, since replies, events and the remote API must agree on its
 * form.
 */
#include "model/app_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vo::model {
namespace {

TEST(AppErrorJson, ListsEveryObjectsKeysInAscendingOrder) {
    // Free-form JSON that should appear unchanged inside `availableBuilds`.
    const nlohmann::json build = {{"build", "22.0.368"}, {"date", "2025-01-01"}, {"release", "gold"}, {"status", "ok"}};
    struct Case {
        const char* name;
        AppError error;
        std::string_view want;
    };
    // At the top level an unset status or details is left out, while a status of 0 is set and
    // therefore written. Inside details the rule differs: unknown sizes and a missing slug are
    // written as null. `kind` is not given in any case; it follows from the type of the details.
    const Case cases[] = {
        {"bare", AppError(ErrorCode::ValidationError, "bad"), R"({"code":"validation_error","message":"bad"})"},
        {"status zero is written", AppError(ErrorCode::ApiError, "x", 0),
         R"({"code":"api_error","message":"x","status":0})"},
        {"sizes unknown", AppError(ErrorCode::PayloadTooLarge, "too big", 413).with_details(PayloadTooLarge{}),
         R"({"code":"payload_too_large","details":{"kind":"payload_too_large","maxBytes":null,"sizeBytes":null},"message":"too big","status":413})"},
        {"blocker without slug",
         AppError(ErrorCode::ApiError, "nope", 422)
             .with_details(PackageNotPublishable{{PublishBlocker{"bad input", std::nullopt, "NOT_FOUND"},
                                                  PublishBlocker{"acme/wave", "wave", "ARCHIVED"}}}),
         R"({"code":"api_error","details":{"blockers":[{"path":"bad input","reason":"NOT_FOUND","slug":null},{"path":"acme/wave","reason":"ARCHIVED","slug":"wave"}],"kind":"package_not_publishable"},"message":"nope","status":422})"},
        {"houdini build", AppError::houdini("gone").with_details(HoudiniBuildUnavailable{"22.0.300", "22.0", {build}}),
         R"({"code":"houdini_error","details":{"availableBuilds":[{"build":"22.0.368","date":"2025-01-01","release":"gold","status":"ok"}],"kind":"houdini_build_unavailable","requestedVersion":"22.0.300","versionKey":"22.0"},"message":"gone"})"},
        {"sidefx relink", AppError(ErrorCode::SidefxNotLinked, "relink", 401).with_details(SidefxNotLinked{true}),
         R"({"code":"sidefx_not_linked","details":{"kind":"sidefx_not_linked","reauth":true},"message":"relink","status":401})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The remote API's tree, the IPC text and the ordered tree IPC replies
        // and events build all list the keys sorted.
        EXPECT_EQ(to_json(c.error).dump(), c.want);
        EXPECT_EQ(to_ipc_error_text(c.error), c.want);
        // An ordered_json keeps the order of insertion, so this shows that write_json itself adds
        // the keys in ascending order. A plain nlohmann::json sorts its keys and would hide a
        // wrong order.
        nlohmann::ordered_json ordered;
        c.error.write_json(ordered);
        EXPECT_EQ(ordered.dump(), c.want);
        const nlohmann::json converted = c.error;  // the form generic writers use
        EXPECT_EQ(converted.dump(), c.want);
    }
}

TEST(AppErrorJson, IpcTextSurvivesInvalidUtf8) {
    // By default nlohmann's dump() throws on a byte such as \xff. Here an error about a badly
    // named file must still give valid JSON, so the byte turns into U+FFFD, written as EF BF BD.
    const std::string text = to_ipc_error_text(AppError(ErrorCode::FilesystemError, "Failed to read /tmp/\xff"));
    EXPECT_EQ(text, "{\"code\":\"filesystem_error\",\"message\":\"Failed to read /tmp/\xEF\xBF\xBD\"}");
}

TEST(AppError, DetailsAreReplacedAndCopiedDeeply) {
    AppError first = AppError(ErrorCode::ApiError, "m", 413).with_details(PayloadTooLarge{1, 2});
    // Called on a named error, with_details gives back a changed copy: status 413 and message
    // \"m\" carry over from `first`, and only the details are swapped for another type.
    AppError second = first.with_details(SidefxNotLinked{false});
    ASSERT_TRUE(second.details);
    EXPECT_TRUE(std::holds_alternative<SidefxNotLinked>(*second.details));
    EXPECT_EQ(second.status, 413);
    EXPECT_EQ(second.message, "m");
    // The original keeps its own details: copies never share them.
    EXPECT_TRUE(std::holds_alternative<PayloadTooLarge>(*first.details));
    // Clearing the details of the copy must leave those of `second` in place.
    AppError copy = second;
    copy.details.reset();
    EXPECT_TRUE(second.details);
}

TEST(AppError, TextFormsAndDebug) {
    // The message holds quotes and a colon to tell the forms apart: the formatted text gives it
    // raw, while the debug text puts it in quotes and escapes the inner ones.
    const AppError e =
        AppError(ErrorCode::SidefxNotLinked, "Link \"SideFX\": now", 401).with_details(SidefxNotLinked{false});
    EXPECT_EQ(fmt::format("{}", e), "Link \"SideFX\": now");
    EXPECT_EQ(e.text(), e.message);
    EXPECT_EQ(
        debug_string(e),
        R"(AppError { code: SidefxNotLinked, message: "Link \"SideFX\": now", status: Some(401), details: Some(SidefxNotLinked { reauth: false }) })");
    // The houdini() shortcut sets the code and leaves status and details empty, which the debug
    // text shows as None.
    EXPECT_EQ(debug_string(AppError::houdini("x")),
              R"(AppError { code: HoudiniError, message: "x", status: None, details: None })");
    EXPECT_EQ(to_string(ErrorCode::RateLimited), "rate_limited");
}

TEST(ErrorChain, JoinsCausesOutermostFirst) {
    // Message and causes are joined with \": \". An error without causes gives its message alone,
    // with no trailing separator.
    EXPECT_EQ(error::fmt_error_chain("Failed to sync", {"Failed to read a", "No such file"}),
              "Failed to sync: Failed to read a: No such file");
    EXPECT_EQ(error::fmt_error_chain(AppError(ErrorCode::InternalError, "alone")), "alone");
    // Each throw_with_nested runs inside a catch block, because it stores the exception being
    // handled at that moment. The result is \"outer\" holding \"middle\" holding \"root\", and the
    // chain is read in that order.
    try {
        try {
            try {
                throw std::runtime_error("root");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("middle"));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(error::fmt_error_chain(e), "outer: middle: root");
    }
}

TEST(PublishBlockers, ReadsBothFormsAndRefusesMalformedLists) {
    struct Case {
        std::string_view json;
        std::string_view want;  // blockers as JSON, or the error message
    };
    // A blocker is either an object or an array in the order path, slug, reason. Unknown keys are
    // ignored, and a slug may be absent or null, but path and reason are required; with both
    // missing, path is named. The array form needs exactly three elements, so two and four are
    // both refused. In the last row the first blocker is good, yet the bad second one fails the
    // whole list.
    const Case cases[] = {
        {R"([{"path":"a/b","reason":"NOT_PUBLISHED","extra":1}])",
         R"([{"path":"a/b","reason":"NOT_PUBLISHED","slug":null}])"},
        {R"([{"path":"a/b","slug":"b","reason":"ARCHIVED"}])", R"([{"path":"a/b","reason":"ARCHIVED","slug":"b"}])"},
        {R"([["x",null,"NOT_FOUND"]])", R"([{"path":"x","reason":"NOT_FOUND","slug":null}])"},
        {R"([])", R"([])"},
        {R"([{"reason":"NOT_FOUND"}])", "missing field `path`"},
        {R"([{}])", "missing field `path`"},
        {R"([{"path":"a"}])", "missing field `reason`"},
        {R"([{"path":"a","path":"b","reason":"R"}])", "duplicate field `path`"},
        {R"([{"path":"a","slug":5,"reason":"R"}])", "invalid type: integer `5`, expected a string"},
        {R"({"path":"a","reason":"R"})", "invalid type: map, expected a sequence"},
        {R"(["a/b"])", R"(invalid type: string "a/b", expected struct PublishBlocker)"},
        {R"([["a",null]])", "invalid length 2, expected struct PublishBlocker with 3 elements"},
        {R"([["a",null,"R","extra"]])", "invalid length 4, expected fewer elements in array"},
        {R"([{"path":"a","reason":"R"},{"path":1}])", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // This is the program's own parser, not nlohmann's, which would keep one of two equal
        // keys, so the duplicate `path` could not be reported. Every case is well-formed JSON;
        // refusing it is the reader's task.
        auto parsed = json::parse(c.json);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        auto got = read_publish_blockers(*parsed);
        // `want` serves both outcomes. A case that succeeds where an error was expected compares
        // its list with the message and fails, so the table needs no flag.
        if (got) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& b : *got) list.push_back(to_json(b));
            EXPECT_EQ(list.dump(), c.want);
        } else {
            EXPECT_EQ(got.error().message, c.want);
        }
    }
}

}  // namespace
}  // namespace vo::model
