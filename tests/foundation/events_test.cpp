/*
 * Checks how application events become named JSON messages, and what happens when one cannot be
 * sent. An event passes from emit_event through AppEvents, which pairs a registry of event names
 * with a sink, here a recorder that keeps each delivery. Failures do not reach the caller: they
 * show up as a warning on stderr, or as nothing when the caller asks to drop them. The tests
 * therefore look at two places, the captured stderr and the recorder's deliveries.
 */
#include "foundation/events.hpp"

#include "support/event_recorder.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vo::foundation::events {
namespace {

using test::EventRecorder;

// A registry, a recorder and the AppEvents joining them, made anew for each use. `app` is declared
// last because members are initialised in declaration order and it needs the other two. Changes
// made to the registry or recorder later still take effect, which the failure tests rely on.
struct Channel {
    std::shared_ptr<EventRegistry> registry = std::make_shared<EventRegistry>();
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    AppEvents app{registry, recorder};

    // A type has to be registered before it can be delivered; a new event used through this struct
    // needs a line here.
    Channel() {
        registry->add<UploadProgressEvent>();
        registry->add<PackageScriptFinishedEvent>();
        registry->add<ProjectPackagesMissingEvent>();
        registry->add<ScriptFinishedEvent>();
    }
};

// Matched with a search, not as the whole line, so other text may stand before it in the log.
constexpr std::string_view kWarnPrefix = "[vostrelle_desktop_lib::utils::events][WARN] Failed to emit ";

// The payloads are compared as text, so key order counts. An exit code with no value is sent as
// null, and zeros are written out, not left out.
TEST(EmitEvent, SendsPayloadKeysInDeclaredOrder) {
    Channel ch;
    // GoogleTest allows one stderr capture at a time, so each one must be ended by
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    emit_event(ch.app, UploadProgressEvent{0, 0});
    emit_event(ch.app, PackageScriptFinishedEvent{"acme/tools", "build", std::nullopt, false});
    emit_event(ch.app, ProjectPackagesMissingEvent{"p1", "Shot 10", 3});
    emit_event(ch.app, ScriptFinishedEvent{"p1", "acme/tools", "lint", -2, false});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // success logs nothing
    const std::vector<EventRecorder::Delivery> want = {
        {"upload-progress-event", R"({"sentBytes":0,"totalBytes":0})"},
        {"package-script-finished-event",
         R"({"sourceKey":"acme/tools","scriptName":"build","exitCode":null,"success":false})"},
        {"project-packages-missing-event", R"({"projectId":"p1","name":"Shot 10","packageCount":3})"},
        {"script-finished-event",
         R"({"projectId":"p1","packageName":"acme/tools","scriptName":"lint","exitCode":-2,"success":false})"},
    };
    EXPECT_EQ(ch.recorder->deliveries(), want);
}

// Covers two points of failure: the sink refusing the delivery and the registered name breaking
// the name rule. Both must log a warning and deliver nothing.
TEST(EmitEvent, FailuresOnlyWarn) {
    struct Case {
        const char* name;
        std::function<void(Channel&)> setup;
        UploadProgressEvent event;
        // What follows the prefix. Even in the bad-name case the log quotes the type's own name,
        // `upload-progress-event`, and not the faulty registered one.
        std::string_view want_log;
    };
    const Case cases[] = {
        {"delivery fails",
         [](Channel& c) { c.recorder->fail_with("webview gone"); },
         {1, 2},
         "'upload-progress-event' event: webview gone"},
        {"bad registered name",
         [](Channel& c) { c.registry->add("UploadProgressEvent", "upload progress!"); },
         {1, 2},
         "'upload-progress-event' event: only alphanumeric, '-', '/', ':', '_' permitted for event names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        // Works on a channel that has already registered the type, so the bad-name case also shows
        // that a second registration replaces the first.
        c.setup(ch);
        testing::internal::CaptureStderr();
        emit_event(ch.app, c.event);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(std::string(kWarnPrefix) + std::string(c.want_log)), std::string::npos) << log;
        EXPECT_TRUE(ch.recorder->deliveries().empty());
    }
}

// The same two failures as above, now with FailedEmission::Drop: the log stays empty, and the
// event is still not delivered.
TEST(EmitEvent, EventsThatDropFailuresLeaveNoLogEntry) {
    const std::function<void(Channel&)> failures[] = {
        [](Channel& c) { c.recorder->fail_with("webview gone"); },
        [](Channel& c) { c.registry->add("UploadProgressEvent", "upload progress!"); },
    };
    for (const auto& arrange : failures) {
        Channel ch;
        arrange(ch);
        testing::internal::CaptureStderr();
        emit_event(ch.app, UploadProgressEvent{1, 2}, FailedEmission::Drop);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(ch.recorder->deliveries().empty());
    }
}

// Text that is not UTF-8 (a project name stored by an earlier program) is
// sent made valid, each broken sequence one U+FFFD, instead of losing the event.
TEST(EmitEvent, PayloadTextThatIsNotUtf8IsSentMadeValid) {
    Channel ch;
    testing::internal::CaptureStderr();
    // `\xff` can stand in no UTF-8 text, and `\xE4\xB8` is a three-byte sequence missing its last
    // byte. The second counts as one broken sequence, so its two bytes become one U+FFFD and not
    // two.
    emit_event(ch.app, ProjectPackagesMissingEvent{"p1", "bad \xff name \xE4\xB8", 1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<EventRecorder::Delivery> want = {
        {"project-packages-missing-event",
         "{\"projectId\":\"p1\",\"name\":\"bad \xEF\xBF\xBD name \xEF\xBF\xBD\",\"packageCount\":1}"}};
    EXPECT_EQ(ch.recorder->deliveries(), want);
}

TEST(EmitEvent, PluginPrefixAndNameRule) {
    Channel ch;
    // Registers the type again with a plugin name, replacing the plain entry. The single delivery
    // below shows that the event is not sent under both names.
    ch.registry->add<UploadProgressEvent>("updater");
    emit_event(ch.app, UploadProgressEvent{5, 9});
    ASSERT_EQ(ch.recorder->deliveries().size(), 1u);
    EXPECT_EQ(ch.recorder->deliveries()[0].name, "plugin:updater:upload-progress-event");
    EXPECT_TRUE(is_valid_event_name("a-b/c:d_E9"));
    EXPECT_FALSE(is_valid_event_name("a.b"));
    // The bytes are a UTF-8 "é": letters outside ASCII do not count as alphanumeric.
    EXPECT_FALSE(is_valid_event_name("caf\xC3\xA9"));
}

TEST(EmitEvent, ManyThreadsShareOneChannel) {
    Channel ch;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < 200; ++i) emit_event(ch.app, UploadProgressEvent{i, 200});
        });
    // The threads use `ch` by reference, so they must finish before it is read or destroyed.
    for (auto& t : threads) t.join();
    // Four threads with 200 events each; a lost or doubled delivery would change the 800.
    EXPECT_EQ(ch.recorder->payloads("upload-progress-event").size(), 800u);
}

TEST(EmitEvent, AnUnregisteredTypeIsLoggedAndNeverDelivered) {
    // Built by hand because Channel registers this type in its constructor.
    auto registry = std::make_shared<EventRegistry>();
    auto recorder = std::make_shared<EventRecorder>();
    AppEvents app(registry, recorder);
    testing::internal::CaptureStderr();
    emit_event(app, UploadProgressEvent{});
    const std::string log = testing::internal::GetCapturedStderr();
    // The event's name is known even without a registration, so the warning can give both the name
    // and the type.
    EXPECT_NE(log.find("Failed to emit 'upload-progress-event' event: event type UploadProgressEvent was never "
                       "registered"),
              std::string::npos)
        << log;
    EXPECT_TRUE(recorder->deliveries().empty());
}

}  // namespace
}  // namespace vo::foundation::events
