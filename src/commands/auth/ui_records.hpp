#pragma once
// The web service's account records as the command surface sends them: how
// each is described for the UI's typed bindings and written as a JSON value.
// The records keep their own hand-written readers (lenient towards the
// service); only their written form is shared here.

#include "api/credentials.hpp"
#include "api/records/organizations.hpp"
#include "api/records/user.hpp"
#include "commands/table/type_desc.hpp"

#include <nlohmann/json.hpp>

namespace vo::api {

// Found by nlohmann through argument-dependent lookup when a command's result is written.
void to_json(nlohmann::json& j, const CredentialsUser& user);
void to_json(nlohmann::json& j, const Credentials& credentials);
void to_json(nlohmann::json& j, const FullUserProfile& profile);
void to_json(nlohmann::json& j, const UserLibraryItem& item);
void to_json(nlohmann::json& j, const Organization& org);
void to_json(nlohmann::json& j, const OrgListResult& result);

}  // namespace vo::api

namespace vo::commands::table {

#define VO_ACCOUNT_RECORD(Type, Name)                     \
    template <>                                           \
    struct NamedTypeOf<api::Type> {                       \
        static constexpr std::string_view kName = Name;   \
        static NamedType describe(TypeCollection& types); \
    }

VO_ACCOUNT_RECORD(CredentialsUser, "CredentialsUser");
VO_ACCOUNT_RECORD(Credentials, "Credentials");
VO_ACCOUNT_RECORD(FullUserProfile, "FullUserProfile");
VO_ACCOUNT_RECORD(UserLibraryItem, "UserLibraryItem");
VO_ACCOUNT_RECORD(Organization, "Organization");
VO_ACCOUNT_RECORD(OrgListResult, "OrgListResult");

#undef VO_ACCOUNT_RECORD

}  // namespace vo::commands::table
