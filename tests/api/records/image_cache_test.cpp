/*
 * Checks how a file type is picked from an image URL and how strictly a presigned download reply
 * is read. Both tests run a table of inputs against exact results, and errors are compared with
 * their line and column.
 */
#include "api/records/image_cache.hpp"

#include <gtest/gtest.h>

namespace vo::api {
namespace {

namespace fjson = foundation::json;

// The query is cut off before the extension is looked for, so the dot in sig=abc.def does no harm.
// A fragment is not cut, so .webp#top matches nothing. Case is ignored and jpeg becomes jpg.
TEST(UrlExtension, PicksKnownImageTypes) {
    struct Case {
        std::string_view url;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"https://cdn.example.com/a/Photo.JPEG?sig=abc.def", "jpg"},
        {"https://cdn.example.com/banner.webp#top", std::nullopt},
        {"https://cdn.example.com/banner", std::nullopt},
        {"file.PnG", "png"},
        {"x.jpg", "jpg"},
        {"https://x.example.com/i.webp?", "webp"},
        {"https://x.example.com/i.", std::nullopt},
        {"", std::nullopt},
        {"https://x.example.com/i.gif", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(image_cache::url_extension(c.url), c.want);
    }
}

// An array is read by position, but a bare string is refused.
TEST(PresignDownloadResponse, ReadsUrlStrictly) {
    struct Case {
        std::string_view text;
        std::string_view want;  // url or error
    };
    const Case cases[] = {
        {R"({"url":"https://s3/x","expiresIn":60})", "https://s3/x"},
        {R"(["https://s3/y"])", "https://s3/y"},
        {R"({"expiresIn":60})", "missing field `url` at line 1 column 16"},
        {R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 17"},
        {R"("https://s3/x")",
         "invalid type: string \"https://s3/x\", expected struct PresignDownloadResponse at line 1 column 14"},
        {R"({"url":null})", "invalid type: null, expected a string at line 1 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = fjson::read_text<image_cache::PresignDownloadResponse>(c.text);
        // Unlike the message field alone, to_string adds the position.
        EXPECT_EQ(r ? r->url : r.error().to_string(), c.want);
    }
}

}  // namespace
}  // namespace vo::api
