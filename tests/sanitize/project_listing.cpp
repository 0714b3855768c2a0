// The project listing's writers over rows whose cells are NULL, short and long
// lists alike (a long one hands its rows to a second thread as copies), in
// both forms, fresh and kept. Built with the undefined-behaviour sanitizer
// around the listing's one file and run by ctest: any undefined behaviour ends
// the run with a report.

#include "db/db.hpp"
#include "db/projects_json.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace {

namespace projects = vo::db::projects;

// `count` rows with every nullable column NULL; all placed, owned by nobody.
bool fill(vo::db::Connection& conn, int count) {
    return conn.execute_batch("DELETE FROM projects;").has_value() &&
           conn.execute(
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
                   "INSERT INTO projects (id, name, houdini_version, last_used, created_at, updated_at, "
                   "sort_order) SELECT 'p' || i, '', '', '2026-01-01T00:00:00+00:00', "
                   "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', i FROM n",
                   count)
               .has_value();
}

}  // namespace

int main() {
    std::string pattern = "/tmp/vo-listing-ubsan-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    const std::filesystem::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    int failures = 0;
    if (!vo::db::initialize_db()) return 3;
    {
        auto conn = vo::db::open_connection();
        if (!conn) return 4;
        for (const int count : {1, 3, 2000}) {
            if (!fill(*conn, count)) return 5;
            for (const auto form : {projects::JsonForm::Ui, projects::JsonForm::Sorted}) {
                const auto fresh = projects::write_projects_json(*conn, std::nullopt, form);
                const auto kept = projects::kept_projects_json(std::nullopt, form);
                if (!fresh || !kept || *fresh != *kept || fresh->find(R"("description":null)") == std::string::npos) {
                    std::fprintf(stderr, "listing of %d rows: the writers disagree or gave up\n", count);
                    ++failures;
                }
            }
        }
    }
    std::filesystem::remove_all(home);
    if (failures == 0) std::printf("project listing: NULL cells written without undefined behaviour\n");
    return failures == 0 ? 0 : 1;
}
