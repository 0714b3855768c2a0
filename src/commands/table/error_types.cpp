/*
 * Builds the description of the error that commands return, so that bindings can be generated from
 * it. Describing AppError enters the error codes as a string enumeration, then the details union
 * with its case records and the two records those cases use, and hands back the AppError record
 * for the caller to store. The types point at one another by name, so they may be entered in any
 * order, but a ref must spell the entered name exactly.
 */
#include "commands/table/error_types.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vo::commands::table {

namespace {

using TK = TypeDesc::Kind;
using desc::present;
using desc::record;
using desc::text;

// May be missing; never written as null.
FieldDesc left_out_when_absent(std::string key, TypeDesc type) {
    return FieldDesc{std::move(key), TypeDesc::nullable(std::move(type)), true, true};
}

// One case of the details union: a record whose "kind" holds its tag.
NamedType details_case(std::string name, std::string kind, std::vector<FieldDesc> fields) {
    // The tag goes in front of the case's own fields: SidefxNotLinkedDetails ends up with the keys
    // kind, then reauth.
    fields.insert(fields.begin(), present("kind", TypeDesc::literal(std::move(kind))));
    return record(std::move(name), std::move(fields));
}

void add_details_types(TypeCollection& types) {
    std::vector<NamedType> cases{
        details_case("HoudiniBuildUnavailableDetails", "houdini_build_unavailable",
                     {present("requestedVersion", text()), present("versionKey", text()),
                      present("availableBuilds", TypeDesc::list(TypeDesc::ref("SideFxBuild")))}),
        details_case("PackageNotPublishableDetails", "package_not_publishable",
                     {present("blockers", TypeDesc::list(TypeDesc::ref("PublishBlocker")))}),
        details_case("PayloadTooLargeDetails", "payload_too_large",
                     {present("sizeBytes", TypeDesc::nullable(TypeDesc::of(TK::U64))),
                      present("maxBytes", TypeDesc::nullable(TypeDesc::of(TK::U64)))}),
        details_case("SidefxNotLinkedDetails", "sidefx_not_linked", {present("reauth", TypeDesc::of(TK::Bool))}),
    };
    NamedType details{"AppErrorDetails", {}, {}, false, "kind"};
    for (auto& c : cases) {
        // The name is copied before the record is moved into the collection; afterwards it would
        // be read from a moved-from object.
        details.variants.push_back(c.name);
        types.add(std::move(c));
    }
    types.add(std::move(details));
    types.add(record("PublishBlocker", {present("path", text()), present("slug", TypeDesc::nullable(text())),
                                        present("reason", text())}));
    types.add(record("SideFxBuild", {present("build", text()), present("date", text()), present("release", text()),
                                     present("status", text())}));
}

}  // namespace

NamedType NamedTypeOf<model::AppError>::describe(TypeCollection& types) {
    NamedType codes{"ErrorCode", {}, {}, true, {}};
    // Walks the enumerators by integer value, both ends included. Unauthorized and SidefxNotLinked
    // must therefore stay the lowest and highest, with no gaps between them; a code added after
    // SidefxNotLinked would be missing from the bindings.
    for (auto c = static_cast<int>(model::ErrorCode::Unauthorized);
         c <= static_cast<int>(model::ErrorCode::SidefxNotLinked); ++c)
        codes.variants.emplace_back(model::to_string(static_cast<model::ErrorCode>(c)));
    types.add(std::move(codes));
    add_details_types(types);
    return record("AppError", {present("code", TypeDesc::ref("ErrorCode")), present("message", text()),
                               left_out_when_absent("status", TypeDesc::of(TK::U16)),
                               left_out_when_absent("details", TypeDesc::ref("AppErrorDetails"))});
}

}  // namespace vo::commands::table
