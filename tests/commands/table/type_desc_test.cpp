/*
 * These tests check how C++ types are turned into descriptions of their JSON form.
 * Describe<T>::get returns the description of T and enters the named types it meets into the
 * TypeCollection passed to it, so a test first describes a type and then looks records up by name.
 * One test walks a small self-referencing record field by field. The other starts from the
 * application's error type and checks that the types it depends on arrive with it.
 */
#include "commands/table/type_desc.hpp"
#include "commands/table/command_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fjson = vo::foundation::json;
using namespace vo::commands::table;
using K = TypeDesc::Kind;

namespace {

// Has one field for each case the description must tell apart: a plain value, an optional, an
// optional whose key is dropped when empty, and a list of the record itself.
struct Node {
    std::string label;
    std::optional<std::uint16_t> port;
    std::optional<nlohmann::json> context;
    std::vector<Node> children;

    static constexpr std::string_view kTypeName = "Node";
    static constexpr auto fields() {
        return std::tuple{fjson::key("label", &Node::label), fjson::key("port", &Node::port),
                          fjson::key_left_out_when_empty("context", &Node::context),
                          fjson::key("children", &Node::children)};
    }
};

}  // namespace

TEST(TypeDescription, ARecordIsDescribedFromItsFieldList) {
    TypeCollection types;
    // The returned description only names the record inside the list; the fields are reached
    // through the collection.
    const TypeDesc ref = Describe<std::vector<Node>>::get(types);
    ASSERT_EQ(ref.kind, K::List);
    EXPECT_EQ(ref.inner->name, "Node");
    // A record that holds itself is entered once and refers to itself by name.
    const NamedType* node = types.find("Node");
    ASSERT_NE(node, nullptr);
    struct Case {
        std::string_view key;
        K kind;
        bool optional;
        bool omitted;
    };
    const Case cases[] = {
        {"label", K::String, false, false},
        {"port", K::Nullable, true, false},
        {"context", K::Nullable, true, true},
        {"children", K::List, false, false},
    };
    // A hard stop, because the loop below indexes both arrays with the same counter.
    ASSERT_EQ(node->fields.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].key);
        EXPECT_EQ(node->fields[i].key, cases[i].key);
        EXPECT_EQ(node->fields[i].type.kind, cases[i].kind);
        // The two flags differ: port may be null but its key is still written, while context,
        // declared with key_left_out_when_empty, is both optional and omitted.
        EXPECT_EQ(node->fields[i].optional, cases[i].optional);
        EXPECT_EQ(node->fields[i].omitted_when_absent, cases[i].omitted);
    }
    EXPECT_EQ(node->fields[1].type.inner->kind, K::U16);
    EXPECT_EQ(node->fields[3].type.inner->name, "Node");
    EXPECT_EQ(types.all().size(), 1u);
}

TEST(TypeDescription, TheErrorOfEveryCommandBringsItsDetailsUnion) {
    TypeCollection types;
    Describe<vo::model::AppError>::get(types);
    const NamedType* details = types.find("AppErrorDetails");
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->tag, "kind");
    const std::vector<std::string> cases{"HoudiniBuildUnavailableDetails", "PackageNotPublishableDetails",
                                         "PayloadTooLargeDetails", "SidefxNotLinkedDetails"};
    EXPECT_EQ(details->variants, cases);
    for (const auto& name : details->variants) {
        const NamedType* c = types.find(name);
        ASSERT_NE(c, nullptr) << name;
        // Guards the fields[0] reads. Each variant must carry the union's tag, "kind", as its
        // first field and as a literal.
        ASSERT_FALSE(c->fields.empty());
        EXPECT_EQ(c->fields[0].key, "kind");
        EXPECT_EQ(c->fields[0].type.kind, K::Literal);
    }
    for (std::string_view name : {"AppError", "ErrorCode", "PublishBlocker", "SideFxBuild"})
        EXPECT_TRUE(types.contains(name)) << name;
    // Adding or removing an error code changes this count.
    EXPECT_EQ(types.find("ErrorCode")->variants.size(), 12u);
}
