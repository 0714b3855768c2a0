/*
 * Writes the publishing records as JSON and describes their fields for the UI's typed bindings.
 * Both ways of writing start from the single-argument api::to_json of the record: the replies
 * return its result in the record's key order, while the nlohmann hooks convert it to a sorted
 * value. The descriptions are separate, handwritten field lists.
 */
#include "commands/authoring/publish_records.hpp"

namespace vo::api {

// These do not call themselves: the inner call has one argument and picks the record's own writer.
// Converting its result to nlohmann::json sorts the keys, since that type keeps its objects in a
// sorted map.
void to_json(nlohmann::json& j, const OrgLibraryItem& item) { j = nlohmann::json(to_json(item)); }
void to_json(nlohmann::json& j, const Storage& storage) { j = nlohmann::json(to_json(storage)); }
void to_json(nlohmann::json& j, const UploadResult& result) { j = nlohmann::json(to_json(result)); }

}  // namespace vo::api

namespace vo::commands::table {

namespace {

using TK = TypeDesc::Kind;
using desc::present;
using desc::record;
using desc::text;
using desc::text_or_null;

}  // namespace

// Returning ordered_json matters here, because a detour through nlohmann::json would lose the
// record's key order.
nlohmann::ordered_json OrderedReply<api::CreatorPackage>::write(const api::CreatorPackage& r) {
    return api::to_json(r);
}
nlohmann::ordered_json OrderedReply<api::CreatorVersion>::write(const api::CreatorVersion& r) {
    return api::to_json(r);
}
nlohmann::ordered_json OrderedReply<api::OrgLibraryItem>::write(const api::OrgLibraryItem& r) {
    return api::to_json(r);
}
nlohmann::ordered_json OrderedReply<api::Storage>::write(const api::Storage& r) { return api::to_json(r); }
nlohmann::ordered_json OrderedReply<api::UploadResult>::write(const api::UploadResult& r) { return api::to_json(r); }

// The keys are spelled out by hand, and nothing here ties them to the writer, so a field changed
// in api::to_json must be changed here too. The collection goes unused because no field refers to
// another named type.
NamedType NamedTypeOf<api::OrgLibraryItem>::describe(TypeCollection&) {
    return record("OrgLibraryItem",
                  {present("path", text()), present("packageTitle", text()), present("creatorName", text_or_null()),
                   present("licenseType", text_or_null()), present("purchasedAt", text_or_null()),
                   present("isCreatorOwned", TypeDesc::nullable(TypeDesc::of(TK::Bool))),
                   present("thumbnailUrl", text_or_null()), present("assignedFrom", text_or_null())});
}

NamedType NamedTypeOf<api::Storage>::describe(TypeCollection&) {
    // The three fields that cannot be null come first; the loop adds the eight that can, in the
    // order listed.
    std::vector<FieldDesc> f{present("id", text()), present("type", text()), present("name", text())};
    for (const char* key : {"endpointUrl", "bucket", "region", "pathPrefix", "publicUrlBase", "providerUsername",
                            "createdAt", "updatedAt"})
        f.push_back(present(key, text_or_null()));
    return record("Storage", std::move(f));
}

NamedType NamedTypeOf<api::UploadResult>::describe(TypeCollection&) {
    // The checksum keys may be missing, never null.
    const auto left_out_when_absent = [](std::string key) { return FieldDesc{std::move(key), text(), true, true}; };
    return record("UploadResult",
                  {present("url", text()), present("bucket", text()), present("key", text()),
                   left_out_when_absent("sha256"), left_out_when_absent("signature"), left_out_when_absent("keyId")});
}

}  // namespace vo::commands::table
