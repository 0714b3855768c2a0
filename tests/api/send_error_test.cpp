/*
 * Checks how a failed API call is turned into the application error shown to the UI, covering
 * code, message, status and details. Each row builds a SendError by hand, converts it and compares
 * the dumped JSON, so no network is involved. Several rules can fit one reply, and the rows fix
 * which of them comes first.
 */
#include "api/send_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vo::api {
namespace {

// The conversion is called on an rvalue and uses up the error, so the parameter is taken by value
// and moved. Keys are dumped in alphabetical order: a blocker sent as path, slug, reason is
// expected as path, reason, slug.
std::string mapped(SendError e) { return model::to_json(std::move(e).into_app_error()).dump(); }

// Shortens the rows for failures that carry a status and a body, which are the bulk of the table.
SendError http(std::uint16_t status, std::string body) { return SendError{SendError::Http{status, std::move(body)}}; }

// A SideFX code in the body is decided before the status is looked at: the same mapping applies on
// 401, 403 and 422, and the status is merely passed along.
TEST(SendErrorMapping, FollowsTheRuleOrder) {
    // Shared by two rows: as it stands it is read as a list of blockers, and with " x" appended it
    // is no longer one JSON document and falls back to the raw text.
    const std::string blockers =
        R"({"error":{"code":"PACKAGE_NOT_PUBLISHABLE","message":"2 packages block this","details":{"blockers":[)"
        R"({"path":"acme/a","slug":"a","reason":"PRIVATE_OUTSIDE_ORG"},{"path":"acme/b","slug":"b","reason":"NOT_FOUND"}]}}})";
    struct Case {
        std::string name;
        SendError error;
        std::string want;
    };
    // Blank messages are treated differently by rule. For SideFX a message of a space, a no-break
    // space and a tab gives way to the default, while for 413 a single space is kept and only an
    // empty body gets the default. A 422 without usable blocker details keeps its whole body as
    // the message, and 429 replaces the body with a fixed sentence. Status 0 is an ordinary
    // api_error with its text kept, unlike the network row, which has no status at all.
    const Case cases[] = {
        {"unauthorized", SendError{SendError::Unauthorized{}},
         R"({"code":"unauthorized","message":"Not authenticated","status":401})"},
        {"network", SendError{SendError::Network{"Could not connect"}},
         R"({"code":"network_error","message":"Could not connect"})"},
        {"app passes through",
         SendError{SendError::App{model::AppError(model::ErrorCode::ValidationError, "kept", 418)}},
         R"({"code":"validation_error","message":"kept","status":418})"},
        {"sidefx not linked on 403", http(403, R"({"error":{"code":"SIDEFX_NOT_LINKED"}})"),
         R"({"code":"sidefx_not_linked","details":{"kind":"sidefx_not_linked","reauth":false},)"
         R"("message":"This needs a linked SideFX account. Link your SideFX account to continue.","status":403})"},
        {"sidefx reauth wins over 422", http(422, R"({"error":{"code":"SIDEFX_REAUTH_REQUIRED","message":null}})"),
         R"({"code":"sidefx_not_linked","details":{"kind":"sidefx_not_linked","reauth":true},)"
         R"("message":"Your SideFX login needs to be renewed. Re-link your SideFX account to continue.","status":422})"},
        {"blank sidefx message takes the default",
         http(401, "{\"error\":{\"code\":\"SIDEFX_NOT_LINKED\",\"message\":\" \\u00a0\\t\"}}"),
         R"({"code":"sidefx_not_linked","details":{"kind":"sidefx_not_linked","reauth":false},)"
         R"("message":"This needs a linked SideFX account. Link your SideFX account to continue.","status":401})"},
        {"sidefx message kept with its blanks",
         http(403, R"({"error":{"code":"SIDEFX_NOT_LINKED","message":"  Link it  "}})"),
         R"({"code":"sidefx_not_linked","details":{"kind":"sidefx_not_linked","reauth":false},)"
         R"("message":"  Link it  ","status":403})"},
        {"lower-case code is not recognised", http(403, R"({"error":{"code":"sidefx_not_linked"}})"),
         R"({"code":"api_error","message":"{\"error\":{\"code\":\"sidefx_not_linked\"}}","status":403})"},
        {"413 empty", http(413, ""),
         R"({"code":"payload_too_large","details":{"kind":"payload_too_large","maxBytes":null,"sizeBytes":null},)"
         R"("message":"Upload rejected: payload too large","status":413})"},
        {"413 single blank", http(413, " "),
         R"({"code":"payload_too_large","details":{"kind":"payload_too_large","maxBytes":null,"sizeBytes":null},)"
         R"("message":" ","status":413})"},
        {"422 blockers in reply order", http(422, blockers),
         R"({"code":"api_error","details":{"blockers":[{"path":"acme/a","reason":"PRIVATE_OUTSIDE_ORG","slug":"a"},)"
         R"({"path":"acme/b","reason":"NOT_FOUND","slug":"b"}],"kind":"package_not_publishable"},)"
         R"("message":"2 packages block this","status":422})"},
        {"422 empty blocker list",
         http(422, R"({"error":{"code":"PACKAGE_NOT_PUBLISHABLE","message":"m","details":{"blockers":[],"extra":1}}})"),
         R"({"code":"api_error","details":{"blockers":[],"kind":"package_not_publishable"},"message":"m","status":422})"},
        {"422 null details is the raw body",
         http(422, R"({"error":{"code":"PACKAGE_NOT_PUBLISHABLE","message":"m","details":null}})"),
         R"({"code":"api_error","message":"{\"error\":{\"code\":\"PACKAGE_NOT_PUBLISHABLE\",\"message\":\"m\",\"details\":null}}","status":422})"},
        {"422 trailing text is the raw body", http(422, blockers + " x"),
         model::to_json(model::AppError(model::ErrorCode::ApiError, blockers + " x", 422)).dump()},
        {"429 hides the body", http(429, "slow down"),
         R"({"code":"rate_limited","message":"Too many requests, please try again later","status":429})"},
        {"500 empty body", http(500, ""), R"({"code":"api_error","message":"","status":500})"},
        {"retries used up in transport", http(0, "Timeout was reached"),
         R"({"code":"api_error","message":"Timeout was reached","status":0})"},
    };
    for (const auto& c : cases) {
        // The name is traced instead of the body, because some rows have no body and others differ
        // only slightly.
        SCOPED_TRACE(c.name);
        // The table is const and the conversion consumes its argument, so a copy is handed over
        // and the row stays intact.
        SendError copy = c.error;
        EXPECT_EQ(mapped(std::move(copy)), c.want);
    }
}

}  // namespace
}  // namespace vo::api
