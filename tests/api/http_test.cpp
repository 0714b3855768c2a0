/*
 * Runs the HTTP client against a fake web service to check streamed uploads, streamed downloads
 * and cancelling, then checks how a failed response is turned into readable text. The second test
 * needs no server, as it builds Response values by hand.
 */
#include "api/transport.hpp"
#include "foundation/net/http_text.hpp"
#include "support/fake_web_service.hpp"

#include <gtest/gtest.h>

namespace vo::api::http {
namespace {

using test::Auth;
using test::FakeWebService;
using test::Reply;

TEST(HttpClient, StreamsBodiesBothWaysWithProgressAndCancel) {
    FakeWebService fake;
    fake.route(
        "PUT", "/upload",
        [](const test::RecordedRequest& r) { return Reply::text(200, std::to_string(r.body.size())); }, Auth::None);
    fake.route_json("GET", "/big", 200, std::string(200'000, 'x'), Auth::None);
    fake.route(
        "GET", "/missing", [](const test::RecordedRequest&) { return Reply::text(404, "no such file"); }, Auth::None);
    Client client;

    const std::string payload(10'000, 'p');
    std::size_t offset = 0;
    std::uint64_t last_sent = 0, last_total = 0;
    Request put{.method = "PUT", .url = fake.base_url() + "/upload"};
    // The source declares its size up front and is then pulled until used up. With room in the
    // buffer, the 10,000 bytes go out as 4096, 4096 and 1808. The offset is captured by reference
    // and not rewound, so this source serves one send.
    put.body_source =
        BodySource{payload.size(), [&](char* buffer, std::size_t max) -> std::expected<std::size_t, std::string> {
                       const std::size_t n = std::min<std::size_t>({max, 4096, payload.size() - offset});
                       std::copy_n(payload.data() + offset, n, buffer);
                       offset += n;
                       return n;
                   }};
    put.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
        last_sent = sent;
        last_total = total;
    };
    auto uploaded = client.send(put);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->body, "10000");
    EXPECT_EQ(last_sent, payload.size());
    EXPECT_EQ(last_total, payload.size());
    auto recorded = fake.requests("PUT", "/upload").at(0);
    // The length comes from the declared size, and no content type is made up for a caller who set
    // none. An Expect header would have the client wait for an interim reply before sending the
    // body.
    EXPECT_EQ(recorded.header("Content-Length"), "10000");
    EXPECT_FALSE(recorded.header("Content-Type"));
    EXPECT_FALSE(recorded.header("Expect"));

    std::size_t received = 0;
    Request get{.method = "GET", .url = fake.base_url() + "/big"};
    get.on_body = [&](std::string_view piece) {
        received += piece.size();
        return false;  // cancel after the first piece
    };
    auto cancelled = client.send(get);
    // Cancelling is not a failed send: the response still arrives with its status, and body_error
    // marks the body as incomplete.
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    EXPECT_TRUE(cancelled->body_error);
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, 200'000u);

    // The same request is reused with its cancelling on_body still set, so a zero count shows that
    // the callback was not called for the 404.
    get.url = fake.base_url() + "/missing";
    received = 0;
    auto missing = client.send(get);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "no such file");  // failure bodies are kept as text, not streamed
    EXPECT_EQ(received, 0u);
}

TEST(HttpClient, ErrorBodyTextNamesAReadFailure) {
    // The partial body "par" is dropped in favour of the reason and status, so a cut-off message
    // is not shown as the full one.
    Response broken{.status = 503, .body = "par", .body_error = "connection reset"};
    EXPECT_EQ(read_error_body(broken),
              "(could not read response body: connection reset, status was 503 Service Unavailable)");
    EXPECT_EQ(read_error_body(Response{.status = 500}), "");
    // The literal is split because "\xffb" would be read as one hex escape. The byte 0xFF is
    // invalid in UTF-8 and becomes the replacement character U+FFFD.
    EXPECT_EQ(read_error_body(Response{.status = 500,
                                       .body = "a\xff"
                                               "b"}),
              "a\xEF\xBF\xBD"
              "b");
    // The declared charset decides the decoding: 0xE9 is é in ISO-8859-1 and comes out as the
    // UTF-8 bytes C3 A9.
    Response latin{.status = 400, .headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, .body = "caf\xe9"};
    EXPECT_EQ(read_error_body(latin), "caf\xC3\xA9");
    EXPECT_EQ(foundation::http::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace vo::api::http
