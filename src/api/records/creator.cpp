/*
 * Writes JSON in two ways. Request bodies are put together by hand as `nlohmann::json`, which
 * sorts its keys, and optional fields go through `put_if`. Records for the UI go through
 * `in_field_order`, which walks the type's own field list, so a field added there appears without
 * a change here.
 */
#include "api/records/creator.hpp"

#include "api/records/json_write.hpp"
#include "foundation/json/json_writer.hpp"

namespace vo::api {

namespace {

// Every key of the record's field list, in list order.
template <typename T>
nlohmann::ordered_json in_field_order(const T& record) {
    // `ordered_json` keeps insertion order; plain `nlohmann::json` would sort the keys and lose
    // the list's order.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    foundation::json::for_each_key<T>([&](const auto& entry) {
        out[std::string(entry.key)] = nlohmann::ordered_json(foundation::json::write_value(record.*entry.member));
    });
    return out;
}

}  // namespace

nlohmann::json to_body(const CreatePackageRequest& request) {
    nlohmann::json body = {{"title", request.title}};
    detail::put_if(body, "shortDescription", request.short_description);
    detail::put_if(body, "richDescription", request.rich_description);
    detail::put_if(body, "organization", request.organization);
    return body;
}

nlohmann::json to_body(const RegisterVersionRequest& request) {
    nlohmann::json build = {
        {"platform", "universal"}, {"archiveUrl", request.archive_url}, {"fileSha256", request.sha256}};
    detail::put_if(build, "fileSignature", request.signature);
    detail::put_if(build, "signingKeyId", request.key_id);
    // `build` is copied into the array here, so its optional keys must be set before this line.
    nlohmann::json body = {{"versionNumber", request.version_number}, {"builds", nlohmann::json::array({build})}};
    detail::put_if(body, "changelog", request.changelog);
    detail::put_if(body, "houdiniMinVersion", request.houdini_min);
    detail::put_if(body, "houdiniMaxVersion", request.houdini_max);
    return body;
}

nlohmann::ordered_json to_json(const CreatorPackage& package) { return in_field_order(package); }

nlohmann::ordered_json to_json(const CreatorVersion& version) { return in_field_order(version); }

}  // namespace vo::api
