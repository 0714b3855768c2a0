// Reading the create and update requests: what each key accepts, the
// three-way texts of an update, and the messages of a refused request.

#include "commands/projects/requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vo::commands::projects {
namespace {

namespace fjson = foundation::json;
using db::project::Update;

// "ok" or "error: <message>".
template <typename T>
std::string request_outcome(std::string_view text) {
    // A refused request becomes its message behind "error: ", so a table can compare accepted and
    // refused input through one string.
    auto r = fjson::read_text<T>(text);
    return r ? "ok" : "error: " + r.error().message;
}

TEST(ProjectRequests, CreateAcceptsAndRefuses) {
    struct Case {
        std::string_view input, want;
    };
    // Null passes for optional keys and the unknown "extra" is skipped. Keys are case-sensitive:
    // "HoudiniVersion" counts as unknown, so the required `houdiniVersion` is reported missing. A
    // required key that is present but null fails as a wrong type instead. An array is read by
    // position, so ["Shot"] supplies the name and is refused at length 1 of 16.
    const Case cases[] = {
        {R"({"name":"Shot","houdiniVersion":"20.5"})", "ok"},
        {R"({"name":"Shot","houdiniVersion":"20.5","platform":null,"envVars":null,"includeDefaultPackage":null,)"
         R"("extra":{"any":[1]}})",
         "ok"},
        {R"({"name":"Shot","HoudiniVersion":"20.5"})", "error: missing field `houdiniVersion`"},
        {R"({"houdiniVersion":"20.5"})", "error: missing field `name`"},
        {R"({"name":null,"houdiniVersion":"20.5"})", "error: invalid type: null, expected a string"},
        {R"({"name":"Shot","houdiniVersion":"20.5","includeDefaultPackage":"true"})",
         "error: invalid type: string \"true\", expected a boolean"},
        {R"({"name":"Shot","houdiniVersion":"20.5","platform":"beos"})",
         "error: Invalid platform 'beos' (expected macos | windows | linux)"},
        {R"({"name":"Shot","houdiniVersion":"20.5","envVarMethods":{"PATH":"Prepend"}})",
         "error: unknown variant `Prepend`, expected one of `set`, `prepend`, `append`"},
        {R"(["Shot"])", "error: invalid length 1, expected struct CreateProjectRequest with 16 elements"},
        {R"("Shot")", "error: invalid type: string \"Shot\", expected struct CreateProjectRequest"},
        {"null", "error: invalid type: null, expected struct CreateProjectRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(request_outcome<CreateProjectRequest>(c.input), c.want);
    }
    // Platform text is matched without regard to case here: "MacOS" reads as Macos. The absent
    // envVars stays an empty optional, not an empty map.
    auto read = fjson::read_text<CreateProjectRequest>(
        R"({"name":"Shot","houdiniVersion":"20.5","platform":"MacOS","packageIds":["a/b"]})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->platform, model::project::Platform::Macos);
    EXPECT_EQ(read->package_ids, (std::vector<std::string>{"a/b"}));
    EXPECT_FALSE(read->env_vars.has_value());
}

TEST(ProjectRequests, UpdateTextsAreThreeWay) {
    // The texts tell three inputs apart: an absent key is Keep, null is Clear and a string is Set.
    // The name and platform are plain optionals, so null reads the same as absent there.
    auto read = fjson::read_text<db::UpdateProjectRequest>(
        R"({"id":"p1","name":null,"description":null,"hipPath":"","bannerUrl":"b","platform":null,"envVars":{}})");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->id, "p1");
    EXPECT_FALSE(read->name.has_value());      // null keeps the name
    EXPECT_FALSE(read->platform.has_value());  // and the platform
    EXPECT_EQ(read->description.kind, Update::Kind::Clear);
    EXPECT_EQ(read->hip_path.kind, Update::Kind::Set);
    // An empty string is still a Set, so it must not be folded into Clear.
    EXPECT_EQ(read->hip_path.value, "");
    EXPECT_EQ(read->banner_url.value, "b");
    EXPECT_EQ(read->scene_path.kind, Update::Kind::Keep);
    EXPECT_EQ(read->organization_slug.kind, Update::Kind::Keep);
    // The empty object has to give a present, empty map; an absent optional would compare unequal
    // here.
    EXPECT_EQ(read->env_vars, db::EnvVars{});

    // The array form: a short array keeps the three-way texts after it, but
    // an optional field is still an element that must be there.
    auto positional = fjson::read_text<db::UpdateProjectRequest>(R"(["p1","n","d"])");
    ASSERT_FALSE(positional.has_value());
    EXPECT_EQ(positional.error().message, "invalid length 3, expected struct UpdateProjectRequest with 17 elements");

    struct Case {
        std::string_view input, want;
    };
    // An id is required whatever else the update holds. The empty array already lacks it, hence
    // length 0, while the three-element one above got past it and reported 3.
    const Case refused[] = {
        {R"({"name":"x"})", "error: missing field `id`"},
        {R"({"id":"p1","description":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"id":"p1","packageIds":"a/b"})", "error: invalid type: string \"a/b\", expected a sequence"},
        {"[]", "error: invalid length 0, expected struct UpdateProjectRequest with 17 elements"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(request_outcome<db::UpdateProjectRequest>(c.input), c.want);
    }
}

}  // namespace
}  // namespace vo::commands::projects
