#pragma once
// Links of package folders on this machine to projects: developer packages
// (personal or team projects) and local, unpublished packages (personal
// projects only). A (name, target) pair is unique in each table.

#include "db/db.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vo::db {

struct DevPackage {
    std::string name;
    std::string target_id;
    std::string path;
    std::string created_at;  // RFC 3339 time of the last add
    friend bool operator==(const DevPackage&, const DevPackage&) = default;
};

struct LocalPackage {
    std::string name;  // the package's "creator/slug"
    std::string target_id;
    std::string path;
    std::string created_at;
    friend bool operator==(const LocalPackage&, const LocalPackage&) = default;
};

// "name", "targetId", "path", "createdAt", in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const DevPackage& link);
[[nodiscard]] nlohmann::ordered_json to_json(const LocalPackage& link);

}  // namespace vo::db

namespace vo::db::dev_packages {

// Adds or replaces the link (new path, new creation time).
[[nodiscard]] DbResult<DevPackage> db_add_dev_package(Connection& conn, std::string_view name, std::string_view path,
                                                      std::string_view target_id);
// The target's links, the latest first.
[[nodiscard]] DbResult<std::vector<DevPackage>> db_list_dev_packages(Connection& conn, std::string_view target_id);
// Every link, by target id, the latest first within a target.
[[nodiscard]] DbResult<std::vector<DevPackage>> db_list_all_dev_packages(Connection& conn);
// A missing link is not an error.
[[nodiscard]] DbResult<void> db_remove_dev_package(Connection& conn, std::string_view name, std::string_view target_id);

}  // namespace vo::db::dev_packages

namespace vo::db::local_packages {

[[nodiscard]] DbResult<LocalPackage> db_add_local_package(Connection& conn, std::string_view name,
                                                          std::string_view path, std::string_view target_id);
[[nodiscard]] DbResult<std::vector<LocalPackage>> db_list_local_packages(Connection& conn, std::string_view target_id);
[[nodiscard]] DbResult<void> db_remove_local_package(Connection& conn, std::string_view name,
                                                     std::string_view target_id);

}  // namespace vo::db::local_packages
