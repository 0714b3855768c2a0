/*
 * Checks how the token records are read from JSON, including the exact error texts, and how a
 * renewal turns a refresh reply into stored credentials.
 */
#include "api/types/auth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace vo::api {
namespace {

namespace fjson = foundation::json;

template <typename T>
std::string read_error(std::string_view text) {
    auto r = fjson::read_text<T>(text);
    // An empty string stands for a successful read, so a test can compare success and failure
    // alike.
    return r ? "" : r.error().message;
}

TEST(TokenRecords, ReadWhatTheServiceSends) {
    auto user = fjson::read_text<TokenUser>(R"({"id":"u1","email":"e@x","extra":true})");
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->username);
    EXPECT_FALSE(user->avatar_url);
    EXPECT_EQ(read_error<TokenUser>(R"({"id":"u1","username":"n"})"), "missing field `email`");

    // The empty user object does no harm here, although a TokenUser without an email is refused
    // above.
    constexpr auto kOk = R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"Bearer","user":{}})";
    EXPECT_EQ(read_error<RefreshResponse>(kOk), "");
    EXPECT_EQ(
        read_error<RefreshResponse>(R"({"access_token":"a","refresh_token":"r","expires_in":"60","token_type":"t"})"),
        R"(invalid type: string "60", expected i64)");
    EXPECT_EQ(
        read_error<RefreshResponse>(R"({"access_token":"a","refresh_token":"r","expires_in":1.5,"token_type":"t"})"),
        "invalid type: floating point `1.5`, expected i64");

    EXPECT_EQ(nlohmann::ordered_json(RefreshRequest{"r0"}).dump(), R"({"refresh_token":"r0"})");
}

TEST(TokenRecords, RenewalKeepsTheUserAndSaturatesTheExpiry) {
    const CredentialsUser user{"u1", "e@x", "One", std::nullopt};
    auto reply = fjson::read_text<RefreshResponse>(
        R"({"access_token":"a2","refresh_token":"r2","expires_in":3600,"token_type":"Bearer"})");
    ASSERT_TRUE(reply);
    // The reply's lifetime is added to the time passed in: 1,700,000,000 + 3,600 = 1,700,003,600.
    EXPECT_EQ(renewed_credentials(user, *reply, 1'700'000'000),
              (Credentials{"a2", "r2", 1'700'003'600, "Bearer", user}));
    // Adding the current time to the largest 64-bit value would overflow, so the sum must stop at
    // that value.
    reply->expires_in = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(renewed_credentials(user, *reply, 1'700'000'000).expires_at, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vo::api
