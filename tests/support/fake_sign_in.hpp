#pragma once
// The web service's sign-in side on a FakeWebService: the login initiation,
// a stand-in for the browser's sign-in page that hands out a code for a
// pending state, and the token exchange that turns a code into a session.
//
//   FakeWebService fake;
//   FakeSignIn sign_in(fake);
//   sign_in.sign_in_as({"u1", "ada@example.com", "ada", std::nullopt});
//   // auth_login_initiate → POST /v1/auth/login/initiate answers
//   //   {"authUrl": "https://sign-in.invalid/authorize?state=state-1", "state": "state-1"}
//   auto code = sign_in.issue_code("state-1");   // what the browser page does
//   // the callback "vostrelle://callback?code=<code>&state=state-1" → POST /v1/auth/token
//
// The browser's page is also reachable over HTTP, for a fake browser
// process: GET /test/authorize?state=S answers the code as plain text.
// Tokens issued by the exchange ("access-token-N", "refresh-token-N") are
// valid sessions of the FakeWebService, so refresh and authenticated calls
// work with them. GET /v1/user/profile answers the signed-in account.

#include "support/fake_web_service.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vo::test {

struct FakeAccount {
    std::string id;
    std::string email;
    std::optional<std::string> username;
    std::optional<std::string> avatar_url;
};

class FakeSignIn {
public:
    explicit FakeSignIn(FakeWebService& fake);

    // The account that the next issued code signs in.
    void sign_in_as(FakeAccount account);
    // A code for a state the initiation handed out; none for an unknown state.
    std::optional<std::string> issue_code(const std::string& state);
    // The access token of the last exchange.
    [[nodiscard]] std::optional<std::string> last_access_token() const;

private:
    struct Grant {
        std::string state;
        FakeAccount account;
    };
    Reply initiate();
    Reply exchange(const RecordedRequest& request);
    Reply profile() const;

    FakeWebService& fake_;
    mutable std::mutex mutex_;
    FakeAccount account_{"user-1", "user1@example.com", std::nullopt, std::nullopt};
    std::optional<FakeAccount> signed_in_;
    std::optional<std::string> last_access_;
    std::map<std::string, bool> states_;  // handed out → still open
    std::map<std::string, Grant> codes_;
    int counter_ = 0;
};

}  // namespace vo::test
