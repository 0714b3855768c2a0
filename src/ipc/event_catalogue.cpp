/*
 * Builds the table of typed UI events and answers name lookups against it. An entry is written
 * with its payload type's name, and event_name_of derives the event name from that, so the two
 * stay in step. ui_events builds the table on first use and hands out a view of it, which
 * is_ui_event searches. Payload fields refer to enumerations by name only, so a collection that
 * describes these events also needs add_event_types.
 */
#include "ipc/event_catalogue.hpp"

#include <algorithm>
#include <vector>

namespace vo::ipc {

namespace {

using TK = TypeDesc::Kind;
TypeDesc s() { return TypeDesc::of(TK::String); }
TypeDesc b() { return TypeDesc::of(TK::Bool); }
TypeDesc f64() { return TypeDesc::of(TK::F64); }
TypeDesc u64() { return TypeDesc::of(TK::U64); }
TypeDesc u32() { return TypeDesc::of(TK::U32); }
TypeDesc usize() { return TypeDesc::of(TK::Usize); }
// The key stays in the payload and holds null when there is no value, whereas omitted drops the
// key itself; a page can tell the two apart.
TypeDesc or_null(TypeDesc t) { return TypeDesc::nullable(std::move(t)); }
FieldDesc field(std::string key, TypeDesc t) { return FieldDesc{std::move(key), std::move(t), false, false}; }
// Left out of the payload when absent.
FieldDesc omitted(std::string key, TypeDesc t) { return FieldDesc{std::move(key), std::move(t), true, true}; }

// An empty field list is valid and describes an event that carries no data.
EventRecord event(std::string type, std::vector<FieldDesc> fields) {
    // The name must be derived before type is moved into the payload, because the moved-from
    // string no longer has a dependable content.
    std::string name = event_name_of(type);
    return EventRecord{std::move(name), NamedType{std::move(type), std::move(fields), {}, false, {}}};
}

// The position in this list is the order ui_events exposes, so moving an entry changes what
// callers see. Renaming a type renames its event too: DevBuildStart gives dev-build-start.
std::vector<EventRecord> build_events() {
    return {
        event("SideFxProgressEvent",
              {field("downloadId", s()), field("phase", s()), field("progress", f64()), field("bytesDownloaded", u64()),
               field("totalBytes", u64()), omitted("message", s())}),
        event("LaunchProgressEvent",
              {field("projectId", s()), field("phase", TypeDesc::ref("LaunchPhase")), field("message", s())}),
        event("PreparationProgressEvent",
              {field("projectId", s()), field("phase", TypeDesc::ref("PreparationPhase")), field("message", s()),
               omitted("progress", f64()), omitted("bytesDownloaded", u64()), omitted("totalBytes", u64())}),
        event("ScriptFinishedEvent", {field("projectId", s()), field("packageName", s()), field("scriptName", s()),
                                      field("exitCode", or_null(TypeDesc::of(TK::I32))), field("success", b())}),
        event("PackageScriptFinishedEvent", {field("sourceKey", s()), field("scriptName", s()),
                                             field("exitCode", or_null(TypeDesc::of(TK::I32))), field("success", b())}),
        event("SharedProjectUpdatedEvent", {field("projectIds", TypeDesc::list(s())), field("orgSlug", s())}),
        event("PackageSyncProgressEvent", {field("projectId", s()), field("status", s()), field("message", s())}),
        event("AuthSuccessEvent", {}),
        event("OAuthError", {field("code", s()), field("description", or_null(s()))}),
        event("SessionChangedEvent", {}),
        event("DevBuildStart", {field("packages", usize()), field("profile", s()), field("seq", u32())}),
        event("DevBuildLine", {field("stream", s()), field("text", s()), field("seq", u32())}),
        event("DevBuildOutcome",
              {field("ran", b()), field("success", b()), field("packagesBuilt", usize()),
               field("failedPackage", or_null(s())), field("logPath", or_null(s())), field("seq", u32())}),
        event("DevBuildLaunchError", {field("message", s()), field("seq", u32())}),
        event("ProjectPackagesMissingEvent",
              {field("projectId", s()), field("name", s()), field("packageCount", usize())}),
        event("QuarnCacheReconciledEvent", {field("teamProjectsReset", usize())}),
        event("CheckForUpdatesEvent", {}),
        event("RestartRequestedEvent", {}),
        event("UploadProgressEvent", {field("sentBytes", u64()), field("totalBytes", u64())}),
        event("CropperOpenEvent",
              {field("requestId", s()), field("filePath", s()), field("fileName", s()), field("aspect", f64())}),
        event("CropperResultEvent",
              {field("requestId", s()), field("base64", or_null(s())), field("fileName", or_null(s()))}),
        event("CropperErrorEvent", {field("requestId", s()), field("message", s())}),
    };
}

}  // namespace

// Works on single ASCII capitals, not on words: each becomes lower case with a hyphen before it.
// DevBuildLine gives dev-build-line, while a run such as IO would give i-o. Other bytes, digits
// included, pass unchanged.
std::string event_name_of(std::string_view type_name) {
    std::string out;
    for (std::size_t i = 0; i < type_name.size(); ++i) {
        char c = type_name[i];
        if (c >= 'A' && c <= 'Z') {
            // The first character gets no hyphen; otherwise AuthSuccessEvent would become
            // -auth-success-event.
            if (i > 0) out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

std::span<const EventRecord> ui_events() {
    // C++ initialises a local static once even when first calls race. The vector is const, so it
    // never reallocates under a span already handed out.
    static const std::vector<EventRecord> events = build_events();
    return events;
}

// The names entered here must match the spelling in the TypeDesc::ref calls of build_events, since
// a reference carries nothing but the name.
void add_event_types(TypeCollection& types) {
    types.add(NamedType{
        "LaunchPhase", {}, {"syncing", "building", "preparing", "resolving", "launching", "complete"}, true, {}});
    types.add(NamedType{"PreparationPhase",
                        {},
                        {"checking", "fetching_builds", "downloading", "verifying", "installing_houdini",
                         "syncing_packages", "complete"},
                        true,
                        {}});
}

// Expects the kebab-case name and compares it exactly: auth-success-event is found,
// AuthSuccessEvent is not.
bool is_ui_event(std::string_view name) {
    auto all = ui_events();
    return std::any_of(all.begin(), all.end(), [&](const EventRecord& e) { return e.name == name; });
}

}  // namespace vo::ipc
