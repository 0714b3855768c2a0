/*
 * Plays a browser sign-in without a browser. Initiating hands out a state, authorizing trades that
 * state for a code, and exchanging the code together with its state opens a session on the fake
 * web service and sets the user that the profile route reports. States and codes each work once,
 * and a mutex guards them along with the current account.
 */
#include "support/fake_sign_in.hpp"

#include <nlohmann/json.hpp>

namespace vo::test {

namespace {

// Keeps the key in the reply with a null value instead of dropping it. Both branches name the JSON
// type because the conditional needs a common one.
nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string raw_query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        // Advances before the test, so a pair that doesn't match needs no further step and the
        // last pair leaves the query empty.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
    }
    return {};
}

}  // namespace

// The sign-in routes pass Auth::None because a client has no token until the exchange succeeds.
// The handlers capture `this`, so the object must outlive any request that reaches them.
FakeSignIn::FakeSignIn(FakeWebService& fake) : fake_(fake) {
    fake_.route(
        "POST", "/v1/auth/login/initiate", [this](const RecordedRequest&) { return initiate(); }, Auth::None);
    fake_.route(
        "POST", "/v1/auth/token", [this](const RecordedRequest& r) { return exchange(r); }, Auth::None);
    fake_.route(
        "GET", "/test/authorize",
        [this](const RecordedRequest& r) {
            auto code = issue_code(raw_query_value(r.query, "state"));
            return code ? Reply::text(200, *code) : Reply::text(404, "unknown state");
        },
        Auth::None);
    fake_.route("GET", "/v1/user/profile", [this](const RecordedRequest&) { return profile(); });
}

void FakeSignIn::sign_in_as(FakeAccount account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

std::optional<std::string> FakeSignIn::issue_code(const std::string& state) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(state);
    if (it == states_.end() || !it->second) return std::nullopt;
    // Marks the state as used but keeps it, so a second authorization with it is refused.
    it->second = false;
    std::string code = "code-" + std::to_string(++counter_);
    // The account is fixed when the code is issued; a later sign_in_as affects only codes issued
    // after it.
    codes_.emplace(code, Grant{state, account_});
    return code;
}

std::optional<std::string> FakeSignIn::last_access_token() const {
    std::lock_guard lock(mutex_);
    return last_access_;
}

Reply FakeSignIn::initiate() {
    std::lock_guard lock(mutex_);
    // One counter numbers states, codes and tokens alike, so a first full sign-in yields
    // "state-1", "code-2" and "access-token-3".
    std::string state = "state-" + std::to_string(++counter_);
    states_.emplace(state, true);
    nlohmann::ordered_json reply{{"authUrl", "https://sign-in.invalid/authorize?state=" + state}, {"state", state}};
    return Reply::json(200, reply.dump());
}

Reply FakeSignIn::exchange(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    // A body that isn't an object, or a field that is missing or not a string, reads as empty
    // text. No issued code is empty, so such requests get the 400 below.
    const auto text = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                               : std::string();
    };
    std::unique_lock lock(mutex_);
    auto it = codes_.find(text("code"));
    // A valid code sent with the wrong state is refused but not used up, so it still works with
    // the right one.
    if (it == codes_.end() || it->second.state != text("state"))
        return Reply::json(400, R"({"error":{"code":"INVALID_GRANT","message":"The code is not valid"}})");
    // Copied because erasing the code destroys the grant, and because the reply is built after the
    // lock is released.
    const FakeAccount account = it->second.account;
    codes_.erase(it);  // a code is good once
    const std::string n = std::to_string(++counter_);
    std::string access = "access-token-" + n;
    std::string refresh = "refresh-token-" + n;
    signed_in_ = account;
    last_access_ = access;
    // Released before calling into the web service, so this mutex is not held while another
    // object's code runs.
    lock.unlock();
    fake_.add_session(access, refresh);
    nlohmann::ordered_json reply{{"access_token", access},
                                 {"refresh_token", refresh},
                                 {"expires_in", 3600},
                                 {"token_type", "Bearer"},
                                 {"user",
                                  {{"id", account.id},
                                   {"email", account.email},
                                   {"username", or_null(account.username)},
                                   {"avatarUrl", or_null(account.avatar_url)}}}};
    return Reply::json(200, reply.dump());
}

Reply FakeSignIn::profile() const {
    std::lock_guard lock(mutex_);
    // Reports the account of the latest exchange, whichever token the request carries. Calling
    // sign_in_as alone doesn't change it.
    if (!signed_in_) return Reply::json(404, R"({"error":{"code":"NOT_FOUND","message":"no user"}})");
    nlohmann::ordered_json reply{{"id", signed_in_->id},
                                 {"email", signed_in_->email},
                                 {"username", or_null(signed_in_->username)},
                                 {"avatarUrl", or_null(signed_in_->avatar_url)}};
    return Reply::json(200, reply.dump());
}

}  // namespace vo::test
