#pragma once
// The publishing records as the command surface sends and describes them:
// each reply keeps its record's own key order, and the records without a
// field list of their own are described here for the UI's typed bindings.

#include "api/records/creator.hpp"
#include "api/records/organizations.hpp"
#include "api/records/user.hpp"
#include "commands/table/command.hpp"
#include "commands/table/type_desc.hpp"

#include <nlohmann/json.hpp>

namespace vo::api {

// Found by nlohmann through argument-dependent lookup when a result is written
// as a sorted value; the replies below keep the record's order instead.
void to_json(nlohmann::json& j, const OrgLibraryItem& item);
void to_json(nlohmann::json& j, const Storage& storage);
void to_json(nlohmann::json& j, const UploadResult& result);

}  // namespace vo::api

namespace vo::commands::table {

#define VO_ORDERED_REPLY(Type)                                   \
    template <>                                                  \
    struct OrderedReply<Type> {                                  \
        static nlohmann::ordered_json write(const Type& record); \
    }

VO_ORDERED_REPLY(api::CreatorPackage);
VO_ORDERED_REPLY(api::CreatorVersion);
VO_ORDERED_REPLY(api::OrgLibraryItem);
VO_ORDERED_REPLY(api::Storage);
// "sha256", "signature" and "keyId" are left out when the upload did not set them.
VO_ORDERED_REPLY(api::UploadResult);

#undef VO_ORDERED_REPLY

#define VO_PUBLISH_RECORD(Type, Name)                     \
    template <>                                           \
    struct NamedTypeOf<Type> {                            \
        static constexpr std::string_view kName = Name;   \
        static NamedType describe(TypeCollection& types); \
    }

VO_PUBLISH_RECORD(api::OrgLibraryItem, "OrgLibraryItem");
VO_PUBLISH_RECORD(api::Storage, "Storage");
VO_PUBLISH_RECORD(api::UploadResult, "UploadResult");

#undef VO_PUBLISH_RECORD

}  // namespace vo::commands::table
