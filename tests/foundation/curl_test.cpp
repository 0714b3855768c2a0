/*
 * Checks the curl helpers against a fake web service on this machine: status-line parsing,
 * redirects, reuse of pooled handles and the limit on protocols. A transfer takes or makes a
 * handle, sets the URL and options with set_common, attaches a receiver and then performs. The
 * Recorder receives the callbacks during the transfer, and the tests read it once
 * curl_easy_perform has returned. The handle is given the recorder and the error buffer before the
 * transfer, so both have to outlive it.
 */
#include "foundation/net/curl.hpp"
#include "support/fake_web_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vo::foundation::curl {
namespace {

// Two results are easily confused: no value means the line is not a status line at all, while 0
// means it is one that carries no code, as with a bare `HTTP/1.1`.
TEST(Curl, StatusLines) {
    struct Case {
        std::string_view line;
        std::optional<std::uint16_t> want;
    };
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\n", 404},
        {"HTTP/2 204\r\n", 204},
        {"HTTP/1.1 100 Continue\r\n", 100},
        {"HTTP/1.1 99999999999999999999 Huge\r\n", 999},  // clamped, never wrapped round
        {"HTTP/1.1\r\n", 0},
        {"Content-Type: text/plain\r\n", std::nullopt},
        {"\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(status_of_line(c.line), c.want);
    }
}

// Keeps what the shared callbacks hand over, as a client would.
class Recorder : public Receiver {
public:
    // Counts the answers begun, redirects included; on_answer does not reset it, unlike the two
    // members below.
    int answers = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

protected:
    // Runs at the start of an answer, so dropping the earlier fields and body leaves just those of
    // the last answer in a redirect chain.
    void on_answer() override {
        ++answers;
        fields.clear();
        body.clear();
    }
    void on_field(std::string_view name, std::string_view value) override { fields.emplace_back(name, value); }
    // A body may arrive in several pieces, so they are appended, not assigned.
    bool on_body(std::string_view piece) override {
        body.append(piece);
        return true;
    }
};

// Routes: /old answers 302 to /new, /new the final answer, /to-file a
// redirect to a local file.
void add_routes(test::FakeWebService& fake) {
    fake.route(
        "GET", "/old",
        [](const test::RecordedRequest&) {
            return test::Reply::text(302, "moved").with_header("Location", "/new").with_header("X-From", "old");
        },
        test::Auth::None);
    fake.route(
        "GET", "/new",
        [](const test::RecordedRequest&) {
            // The blanks around the value are there to be trimmed: the test looks for exactly
            // "final".
            return test::Reply::text(200, "the body").with_header("X-Kind", "  final  ");
        },
        test::Auth::None);
    fake.route(
        "GET", "/to-file",
        [](const test::RecordedRequest&) {
            return test::Reply::text(302, "").with_header("Location", "file:///etc/hostname");
        },
        test::Auth::None);
}

TEST(Curl, FollowedRedirectLeavesOnlyTheFinalAnswer) {
    test::FakeWebService server;
    add_routes(server);
    // Lives outside the loop so that the handle given back at the end of round one can be taken
    // again. The recorder and error buffer are new in each round and must be set on the handle
    // again.
    HandlePool pool;
    for (int round = 0; round < 2; ++round) {  // the second round reuses the pooled handle
        SCOPED_TRACE(round);
        auto handle = pool.take();
        ASSERT_TRUE(handle);
        Recorder recorder;
        ErrorBuffer errors;
        set_common(handle.get(), server.base_url() + "/old", {.total_timeout = std::chrono::seconds(10)}, errors);
        attach(handle.get(), recorder);
        ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK) << errors.message(CURLE_OK);
        // One for the 302 and one for the 200.
        EXPECT_EQ(recorder.answers, 2);
        EXPECT_EQ(recorder.status(), 200);
        EXPECT_TRUE(recorder.head_complete());
        EXPECT_EQ(recorder.body, "the body");
        const std::pair<std::string, std::string> kind{"X-Kind", "final"};
        EXPECT_NE(std::find(recorder.fields.begin(), recorder.fields.end(), kind), recorder.fields.end());
        // X-From was sent with the 302 alone, so finding it would mean that fields of the redirect
        // leaked into the final answer.
        for (const auto& [name, value] : recorder.fields) EXPECT_NE(name, "X-From");
    }

    // Without redirects the 302 itself comes back.
    auto handle = make_easy();
    Recorder recorder;
    ErrorBuffer errors;
    // With no redirects allowed, the 302 is an ordinary result: the transfer still ends in
    // CURLE_OK.
    set_common(handle.get(), server.base_url() + "/old", {.max_redirects = 0}, errors);
    attach(handle.get(), recorder);
    ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    EXPECT_EQ(recorder.status(), 302);
    EXPECT_EQ(response_code(handle.get()), 302);
}

// The first URL names a file directly, the second reaches one through a Location header, so the
// protocol limit is tested both for the first request and for followed ones.
TEST(Curl, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
    test::FakeWebService server;
    add_routes(server);
    for (const std::string& url : {std::string("file:///etc/hostname"), server.base_url() + "/to-file"}) {
        SCOPED_TRACE(url);
        auto handle = make_easy();
        Recorder recorder;
        ErrorBuffer errors;
        set_common(handle.get(), url, {}, errors);
        attach(handle.get(), recorder);
        const CURLcode code = curl_easy_perform(handle.get());
        EXPECT_EQ(code, CURLE_UNSUPPORTED_PROTOCOL);
        // The message must have text for both URLs, so a caller has something to report.
        EXPECT_FALSE(errors.message(code).empty());
        EXPECT_EQ(recorder.body, "");
    }
}

}  // namespace
}  // namespace vo::foundation::curl
