// The platform enumeration's text rules, shared by every project record.

#include "model/project_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vo::model::project {
namespace {

// Parsing of a platform name folds letter case and nothing else: an alias such as "darwin" or a
// stray space before or after the name is refused with a ValidationError that quotes the text
// exactly as given. Each accepted text is turned back by to_string, which gives the lowercase
// spelling whatever case came in.
TEST(ProjectPlatform, TextIgnoresCaseOnly) {
    struct Case {
        std::string_view text;
        std::optional<Platform> want;
    };
    const Case cases[] = {
        {"WINDOWS", Platform::Windows}, {"Windows", Platform::Windows}, {"macos", Platform::Macos},
        {"darwin", std::nullopt},       {"linux ", std::nullopt},       {" macos", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_platform(c.text);
        if (c.want) {
            EXPECT_EQ(parsed.value(), *c.want);
            // The accepted rows name two platforms, so whatever is not "macos" must come back as
            // "windows"; an accepted linux row would need this line changed.
            EXPECT_EQ(to_string(*parsed), std::string(c.text == "macos" ? "macos" : "windows"));
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().code, ErrorCode::ValidationError);
            EXPECT_EQ(parsed.error().message,
                      "Invalid platform '" + std::string(c.text) + "' (expected macos | windows | linux)");
        }
    }
}

}  // namespace
}  // namespace vo::model::project
