#pragma once
// A user already signed in when the application starts: the fake service
// knows the session "a0"/"r0" and the temp home holds its credentials, valid
// for decades. Call inside a TempHome, before the application starts.
//
//   vo::test::TempHome home;
//   vo::test::FakeWebService web;
//   ASSERT_TRUE(vo::test::sign_in(web));                      // no profile stored
//   ASSERT_TRUE(vo::test::sign_in(web, {"u1", "ada@example.com", "ada", std::nullopt}));
//   ASSERT_TRUE(vo::test::store_credentials(user));           // no service to know it

#include "api/credentials.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_web_service.hpp"

#include <chrono>

namespace vo::test {

// The credentials of the session "a0"/"r0" in the temp home alone, for a
// start against a service that is not there or does not know them.
[[nodiscard]] inline bool store_credentials(const api::CredentialsUser& user = {}) {
    api::Credentials credentials;
    credentials.access_token = "a0";
    credentials.refresh_token = "r0";
    credentials.expires_at = 4'000'000'000;
    credentials.token_type = "Bearer";
    credentials.user = user;
    return api::store_credentials_internal(credentials).has_value();
}

[[nodiscard]] inline bool sign_in(FakeWebService& web, const api::CredentialsUser& user = {}) {
    web.add_session("a0", "r0");
    return store_credentials(user);
}

// The window checks a stored session as it starts: it trades the refresh
// token for a new pair (the service retires the old one) and then asks for
// the profile. A request that read the old access token before the trade is
// refused, so a test that needs the user's token waits for the profile
// request, by which time the new pair is stored.
[[nodiscard]] inline bool session_checked_at_start(const FakeWebService& web,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return poll_until([&] { return web.count("GET", "/v1/user/profile") > 0; }, limit);
}

}  // namespace vo::test
