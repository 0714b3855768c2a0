#pragma once
// The fields the project records (personal and team) and the requests that
// create them share, in the order all of them declare them. For the readers'
// .cpp files only.

#include "foundation/json/json_reader.hpp"

#include <initializer_list>
#include <vector>

namespace vo::api::detail {

// A web-service record's fields: `head`, the settings from "houdiniVersion"
// to "packageIds" (each may be missing or null), then `tail`. The order is
// the declaration order an array form is read in.
template <typename Record>
std::vector<foundation::json::Field> fields_around_settings(std::initializer_list<foundation::json::Field> head,
                                                            Record& r,
                                                            std::initializer_list<foundation::json::Field> tail) {
    namespace json = foundation::json;
    std::vector<json::Field> fields(head);
    fields.insert(fields.end(), {
                                    json::field("houdiniVersion", r.houdini_version),
                                    json::field("platform", r.platform),
                                    json::field("houdiniPath", r.houdini_path),
                                    json::field("scenePath", r.scene_path),
                                    json::field("hipPath", r.hip_path),
                                    json::field("envVars", r.env_vars),
                                    json::field("envVarMethods", r.env_var_methods),
                                    json::field("packageIds", r.package_ids),
                                });
    fields.insert(fields.end(), tail);
    return fields;
}

}  // namespace vo::api::detail
