/*
 * Tests the command catalogue from registration to reply: names, fixed ordering, exported type
 * records, and the event registry. The report_frontend_error command serves as the worked example,
 * first through its exported description, then by sending good and malformed payloads through a
 * real dispatcher. Those calls go through one helper that runs the handler on the calling thread,
 * so a reply can be checked as soon as the call returns.
 */
#include "ipc/catalogue.hpp"
#include "commands/settings/frontend_error.hpp"
#include "foundation/json/json_reader.hpp"
#include "ipc/command_order.hpp"
#include "ipc/dispatch.hpp"
#include "ipc/event_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vo::ipc;
using nlohmann::json;

namespace {

// Runs a command to completion and returns its reply. The executor passed to the dispatcher calls
// its function immediately, so the reply is set before invoke_handler returns; the callback writes
// to a local by reference and must not run later than that. The first Context member is null, so
// this suits only commands that do not need it.
Reply call_inline(std::string_view name, Payload payload) {
    ManagedState state;
    Dispatcher d(commands(), Context{nullptr, &state}, [](std::function<void()> f) { f(); });
    std::optional<Reply> reply;
    EXPECT_TRUE(d.invoke_handler(name, std::move(payload), [&](Reply r) { reply = std::move(r); }));
    EXPECT_TRUE(reply);
    // The expectation above does not stop the function, so a missing reply falls back to a default
    // Reply instead of reading an empty optional.
    return reply.value_or(Reply{});
}

}  // namespace

TEST(IpcCatalogue, NamesAreUniqueAndDispatchable) {
    std::set<std::string_view> names;
    for (const auto& c : commands()) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), 8u) << c.name;
        EXPECT_LE(c.name.size(), 30u) << c.name;
    }
    TypeCollection types;
    auto records = export_command_catalog(types);
    ASSERT_EQ(records.size(), commands().size());
    // Exported records run parallel to commands(), so an index into one is valid for the other.
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].name, commands()[i].name);
}

// Areas register in any order; the surfaces list commands in one fixed order.
TEST(IpcCatalogue, EveryRegisteredCommandHasItsPlaceInTheFixedOrder) {
    // A name that is not in the list gives order.size(), which the upper-bound checks below turn
    // into a "missing" failure.
    auto place = [](const auto& order, std::string_view name) {
        return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
    };
    // Positions must not go down from one command to the next: 0, 3, 5 passes, while 0, 5, 3 fails
    // at 3. Gaps are fine. A missing name sets last to the list size, so listed commands after it
    // fail too; read the first failure.
    std::size_t last = 0;
    for (const auto& c : commands()) {
        const std::size_t at = place(kIpcCommandOrder, c.name);
        EXPECT_LT(at, kIpcCommandOrder.size()) << c.name << " is missing from kIpcCommandOrder";
        EXPECT_GE(at, last) << c.name;
        last = at;
    }
    last = 0;
    for (const auto& c : command_table().remote_commands()) {
        const std::size_t at = place(kRemoteCommandOrder, c.name);
        EXPECT_LT(at, kRemoteCommandOrder.size()) << c.name << " is missing from kRemoteCommandOrder";
        EXPECT_GE(at, last) << c.name;
        last = at;
    }
    // The lists themselves name each command once.
    EXPECT_EQ(std::set<std::string_view>(kIpcCommandOrder.begin(), kIpcCommandOrder.end()).size(),
              kIpcCommandOrder.size());
    EXPECT_EQ(std::set<std::string_view>(kRemoteCommandOrder.begin(), kRemoteCommandOrder.end()).size(),
              kRemoteCommandOrder.size());
}

TEST(IpcCatalogue, ReportFrontendErrorIsInlineWithOneRecordArgumentAndNoResult) {
    TypeCollection types;
    auto records = export_command_catalog(types);
    auto it = std::find_if(records.begin(), records.end(), [](auto& r) { return r.name == "report_frontend_error"; });
    ASSERT_NE(it, records.end());
    EXPECT_FALSE(it->is_async);
    ASSERT_EQ(it->args.size(), 1u);
    EXPECT_EQ(it->args[0].name, "error");
    EXPECT_EQ(it->args[0].type.kind, TypeDesc::Kind::Ref);
    EXPECT_EQ(it->args[0].type.name, "FrontendError");
    EXPECT_EQ(it->result.kind, ResultDesc::Kind::None);
    EXPECT_FALSE(it->deprecated);
    // The argument only refers to FrontendError by name; its fields are looked up in the
    // collection that the export was given.
    const NamedType* fe = types.find("FrontendError");
    ASSERT_NE(fe, nullptr);
    ASSERT_EQ(fe->fields.size(), 3u);
    EXPECT_EQ(fe->fields[2].key, "context");
    EXPECT_TRUE(fe->fields[2].optional);
}

TEST(ReportFrontendError, WritesOneLineAndRepliesNull) {
    struct Case {
        json error;
        std::string line;
    };
    // A null context reads the same as an absent one, and unknown keys such as stack are dropped.
    // Other contexts are appended as compact JSON with sorted keys, so "a" comes before
    // "projectId" and a string keeps its quotes. The record may also arrive as an array in field
    // order: title, message, context. The ": " separator stays even when both texts are empty.
    const Case cases[] = {
        {json{{"title", "Failed to upload banner image"}, {"message", "too big"}},
         "Failed to upload banner image: too big"},
        {json{{"title", "T"}, {"message", "m"}, {"context", nullptr}, {"stack", "ignored"}}, "T: m"},
        {json::parse(R"({"title":"T","message":"m","context":{"projectId":"p1","a":[1, 2]}})"),
         R"(T: m | context={"a":[1,2],"projectId":"p1"})"},
        {json{{"title", "T"}, {"message", "m"}, {"context", "slug"}}, R"(T: m | context="slug")"},
        {json{{"title", "T"}, {"message", "m"}, {"context", 7}}, "T: m | context=7"},
        {json::array({"T", "m", json::array({1})}), "T: m | context=[1]"},
        {json{{"title", ""}, {"message", ""}}, ": "},
        // A line break from the page cannot start a forged log line.
        {json{{"title", "T\n[2020-01-01][00:00:00][x][ERROR] forged"}, {"message", "m\r"}},
         "T\\n[2020-01-01][00:00:00][x][ERROR] forged: m\\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto read = vo::foundation::json::read_nlohmann<vo::commands::settings::FrontendError>(c.error);
        ASSERT_TRUE(read) << read.error().message;
        // The reply is null whatever was logged, so the line's text is checked on the formatting
        // function directly, and the command call below checks only the reply.
        EXPECT_EQ(vo::commands::settings::frontend_error_line(*read), c.line);
        Reply r = call_inline("report_frontend_error", json{{"error", c.error}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.json, "null");
    }
}

TEST(ReportFrontendError, MalformedReportsAreArgumentErrors) {
    const std::string prefix = "invalid args `error` for command `report_frontend_error`: ";
    struct Case {
        json payload;
        std::string cause;
    };
    // The first payload lacks the argument itself, which is worded differently from a field
    // missing inside the record. In the array form all 3 elements are required, even though
    // context may be left out of the object form.
    const Case cases[] = {
        {json::object(), "command report_frontend_error missing required key error"},
        {json{{"error", {{"title", "T"}}}}, "missing field `message`"},
        {json{{"error", {{"message", "m"}}}}, "missing field `title`"},
        {json{{"error", {{"title", 1}, {"message", "m"}}}}, "invalid type: integer `1`, expected a string"},
        {json{{"error", "oops"}}, "invalid type: string \"oops\", expected struct FrontendError"},
        {json{{"error", nullptr}}, "invalid type: null, expected struct FrontendError"},
        {json{{"error", json::array({"T"})}}, "invalid length 1, expected struct FrontendError with 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        Reply r = call_inline("report_frontend_error", c.payload);
        EXPECT_FALSE(r.ok);
        // The error reply is a JSON string, so dump() adds the outer quotes and escapes inner
        // ones: "oops" appears as \"oops\" in the reply.
        EXPECT_EQ(r.json, json(prefix + c.cause).dump());
    }
    // A payload parsed by the program's own parser keeps a key given twice, and the record refuses it.
    auto doubled = vo::foundation::json::parse(R"({"error": {"title": "T", "title": "U", "message": "m"}})");
    // An nlohmann object holds one value per key, so the doubled title could not reach the command
    // through the table above.
    ASSERT_TRUE(doubled);
    Reply r = call_inline("report_frontend_error", Payload(std::move(*doubled)));
    EXPECT_EQ(r.json, json(prefix + "duplicate field `title`").dump());
}

TEST(UiEvents, RegistryHoldsTheEventsInOrderWithKebabCaseNames) {
    auto events = ui_events();
    // The count and the indexes below pin the registration order, so adding or moving an event
    // means updating them.
    ASSERT_EQ(events.size(), 22u);
    EXPECT_EQ(events.front().name, "side-fx-progress-event");
    EXPECT_EQ(events[8].name, "o-auth-error");
    EXPECT_EQ(events[10].name, "dev-build-start");
    EXPECT_EQ(events.back().name, "cropper-error-event");
    // Registered names must equal those derived from the payload type's name, so renaming a
    // payload type changes the event name too.
    for (const auto& e : events) EXPECT_EQ(event_name_of(e.payload.name), e.name);
    EXPECT_TRUE(is_ui_event("session-changed-event"));
    EXPECT_FALSE(is_ui_event("SessionChangedEvent"));
    EXPECT_TRUE(events[9].payload.fields.empty());  // session-changed-event carries null
}
