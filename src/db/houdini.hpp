#pragma once
// Houdini builds that the application installed itself.

#include "db/db.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vo::db::houdini {

struct ManagedInstallation {
    std::string id;
    std::string version;
    std::string build_number;
    std::string platform;
    std::string installed_at;  // RFC 3339 time of the last recording
};

// Newest first; a row that cannot be read as five texts is left out.
[[nodiscard]] DbResult<std::vector<ManagedInstallation>> list_managed_installations(Connection& conn);
// Inserts or replaces the row, stamped with the current time.
[[nodiscard]] DbResult<void> insert_managed_installation(Connection& conn, std::string_view id,
                                                         std::string_view version, std::string_view build_number,
                                                         std::string_view platform);
// A missing row is not an error.
[[nodiscard]] DbResult<void> delete_managed_installation(Connection& conn, std::string_view id);

}  // namespace vo::db::houdini
