#include "foundation/curl.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <thread>

namespace vo::foundation::curl {
namespace {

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
    int answers = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

protected:
    void on_answer() override {
        ++answers;
        fields.clear();
        body.clear();
    }
    void on_field(std::string_view name, std::string_view value) override { fields.emplace_back(name, value); }
    bool on_body(std::string_view piece) override {
        body.append(piece);
        return true;
    }
};

class LoopbackServer {
public:
    LoopbackServer() {
        server.Get("/old", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/new");
            res.set_header("X-From", "old");
            res.set_content("moved", "text/plain");
        });
        server.Get("/new", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Kind", "  final  ");
            res.set_content("the body", "text/plain");
        });
        server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "file:///etc/hostname");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server.stop();
        thread.join();
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

    httplib::Server server;
    int port = 0;
    std::thread thread;
};

TEST(Curl, FollowedRedirectLeavesOnlyTheFinalAnswer) {
    LoopbackServer server;
    HandlePool pool;
    for (int round = 0; round < 2; ++round) {  // the second round reuses the pooled handle
        SCOPED_TRACE(round);
        auto handle = pool.take();
        ASSERT_TRUE(handle);
        Recorder recorder;
        ErrorBuffer errors;
        set_common(handle.get(), server.url("/old"), {.total_timeout = std::chrono::seconds(10)}, errors);
        attach(handle.get(), recorder);
        ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK) << errors.message(CURLE_OK);
        EXPECT_EQ(recorder.answers, 2);
        EXPECT_EQ(recorder.status(), 200);
        EXPECT_TRUE(recorder.head_complete());
        EXPECT_EQ(recorder.body, "the body");
        const std::pair<std::string, std::string> kind{"X-Kind", "final"};
        EXPECT_NE(std::find(recorder.fields.begin(), recorder.fields.end(), kind), recorder.fields.end());
        for (const auto& [name, value] : recorder.fields) EXPECT_NE(name, "X-From");
    }

    // Without redirects the 302 itself comes back.
    auto handle = make_easy();
    Recorder recorder;
    ErrorBuffer errors;
    set_common(handle.get(), server.url("/old"), {.max_redirects = 0}, errors);
    attach(handle.get(), recorder);
    ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    EXPECT_EQ(recorder.status(), 302);
    EXPECT_EQ(response_code(handle.get()), 302);
}

TEST(Curl, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
    LoopbackServer server;
    for (const std::string url : {std::string("file:///etc/hostname"), server.url("/to-file")}) {
        SCOPED_TRACE(url);
        auto handle = make_easy();
        Recorder recorder;
        ErrorBuffer errors;
        set_common(handle.get(), url, {}, errors);
        attach(handle.get(), recorder);
        const CURLcode code = curl_easy_perform(handle.get());
        EXPECT_EQ(code, CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_FALSE(errors.message(code).empty());
        EXPECT_EQ(recorder.body, "");
    }
}

}  // namespace
}  // namespace vo::foundation::curl
