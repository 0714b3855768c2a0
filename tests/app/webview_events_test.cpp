/*
 * Checks that the app's registry turns the type name of each catalogued UI event, and of four
 * foundation records, into the event name declared for it, so an event missing from the
 * registration shows up here.
 */
#include "app/webview_events.hpp"
#include "ipc/event_catalogue.hpp"

#include <gtest/gtest.h>

using namespace vo::foundation::events;

TEST(EventRegistry, EveryUiEventIsRegisteredUnderItsKebabCaseName) {
    auto registry = vo::app::build_event_registry();
    for (const auto& e : vo::ipc::ui_events()) EXPECT_EQ(registry->name_of(e.payload.name), e.name);
    // The records the foundation emits resolve to the names they declare.
    EXPECT_EQ(registry->name_of(UploadProgressEvent::kTypeName), std::string(UploadProgressEvent::kName));
    EXPECT_EQ(registry->name_of(ScriptFinishedEvent::kTypeName), std::string(ScriptFinishedEvent::kName));
    EXPECT_EQ(registry->name_of(PackageScriptFinishedEvent::kTypeName), std::string(PackageScriptFinishedEvent::kName));
    EXPECT_EQ(registry->name_of(ProjectPackagesMissingEvent::kTypeName),
              std::string(ProjectPackagesMissingEvent::kName));
    // A type name nobody registered gives an empty result, not the name echoed back.
    EXPECT_FALSE(registry->name_of("NotAnEvent"));
}
