// The dialog plug-in's "open" as the pages call it: what its arguments ask
// for, which file names its filters let through, and the reply's shape.

#include "app/file_dialog.hpp"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <string>

using vo::app::extension_pattern;
using vo::app::open_dialog_reply;
using vo::app::OpenDialogOptions;
using vo::app::read_open_dialog_options;
namespace fjson = vo::foundation::json;

namespace {

// Passes the parsed value on by pointer, or null when the text does not parse. EXPECT does not
// stop the helper, so a malformed literal is recorded as a failure here and the reader is still
// called, with null.
std::expected<OpenDialogOptions, std::string> read(const std::string& text) {
    auto parsed = fjson::parse(text);
    EXPECT_TRUE(parsed) << text;
    return read_open_dialog_options(parsed ? &*parsed : nullptr);
}

TEST(OpenDialog, ReadsWhatThePageAsksForAndRefusesMistypedMembers) {
    auto image = read(R"({"options":{"title":"Choose a banner image","multiple":false,"directory":false,)"
                      R"("filters":[{"name":"Images","extensions":["png","jpg"]}]}})");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->title, "Choose a banner image");
    EXPECT_FALSE(image->directory);
    ASSERT_EQ(image->filters.size(), 1u);
    // A filter is a pair: the name the page gave it, then its extensions in the page's order and
    // without dots.
    EXPECT_EQ(image->filters[0].second, (std::vector<std::string>{"png", "jpg"}));

    auto folder = read(R"({"options":{"directory":true,"defaultPath":"/opt"}})");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->directory);
    EXPECT_EQ(folder->default_path, "/opt");
    // Arguments with no "options" member are accepted; an absent member is not a mistyped one.
    EXPECT_TRUE(read("{}"));

    // Each text is valid JSON, so read()'s own check passes and the refusal has to come from the
    // option reader: a string for the object, for the boolean and for the array of extensions,
    // then a number for the title.
    for (const char* bad :
         {R"({"options":"x"})", R"({"options":{"multiple":"yes"}})",
          R"({"options":{"filters":[{"name":"Images","extensions":"png"}]}})", R"({"options":{"title":3}})"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}

TEST(OpenDialog, FiltersMatchTheirExtensionsInAnyCaseAndNothingElse) {
    // fnmatch is called with no flags and so compares case exactly; "B.PNG" can match only if the
    // pattern itself allows both cases of each letter.
    const std::string png = extension_pattern("png");
    for (const char* name : {"a.png", "B.PNG", "c.d.Png"}) EXPECT_EQ(fnmatch(png.c_str(), name, 0), 0) << name;
    for (const char* name : {"a.png.txt", "png", "a.jpg"}) EXPECT_NE(fnmatch(png.c_str(), name, 0), 0) << name;
    // Glob characters in an extension are taken literally.
    EXPECT_EQ(fnmatch(extension_pattern("a*").c_str(), "x.a*", 0), 0);
    // This is the case that shows the escaping: a pattern ending in a bare "a*" would match
    // "x.abc" as well as "x.a*".
    EXPECT_NE(fnmatch(extension_pattern("a*").c_str(), "x.abc", 0), 0);
}

TEST(OpenDialog, RepliesNullWhenCancelledAPathOrEveryPath) {
    OpenDialogOptions one;
    EXPECT_EQ(open_dialog_reply(one, std::nullopt), "null");
    // A single choice is a bare JSON string, not an array of one, and quotes inside the name are
    // escaped.
    EXPECT_EQ(open_dialog_reply(one, std::vector<std::string>{"/p/a \"b\".png"}), R"("/p/a \"b\".png")");
    EXPECT_EQ(open_dialog_reply(one, std::vector<std::string>{"/p/caf\xC3\xA9.png"}), "\"/p/caf\xC3\xA9.png\"");
    OpenDialogOptions many;
    many.multiple = true;
    EXPECT_EQ(open_dialog_reply(many, std::vector<std::string>{"/a", "/b"}), R"(["/a","/b"])");
}

// A name in Latin-1 made valid for the page would name another file: the
// reply says what is wrong instead, for a file and for a folder.
TEST(OpenDialog, ANameThatIsNotUtf8IsRefusedWithWhatToDo) {
    OpenDialogOptions one;
    auto latin1 = open_dialog_reply(one, std::vector<std::string>{"/p/caf\xE9.png"});
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error(),
              "The file's name is not valid UTF-8 text and cannot be used; rename it: /p/caf\xEF\xBF\xBD.png");
    OpenDialogOptions many;
    many.multiple = true;
    // One bad name refuses the whole choice; the valid "/a" is not returned without it.
    EXPECT_FALSE(open_dialog_reply(many, std::vector<std::string>{"/a", "/\xFF"}));
    OpenDialogOptions folder;
    folder.directory = true;
    // The directory option alone changes the wording from file to folder.
    auto dir = open_dialog_reply(folder, std::vector<std::string>{"/opt/h\xE9"});
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().starts_with("The folder's name is not valid UTF-8 text")) << dir.error();
}

}  // namespace
