#pragma once
// The web service's personal projects on a FakeWebService: the bulk push
// (PUT /v1/user/projects), the paged listing (GET /v1/user/projects?page=&limit=)
// and the delete (DELETE /v1/user/projects/{id}), over one user's list of
// server projects that tests seed and read.
//
//   FakeWebService fake;
//   FakeProjects projects(fake);
//   projects.add({{"id", "srv-a"}, {"name", "Alpha"}});
//   // a push upserts each pushed record by name (a new one gets id "srv-N")
//   // and answers {"projects": <every server project>, "count": N};
//   projects.push_sizes();          // how many records each PUT carried
//   projects.set_delete_status(503); // deletes fail until set back to nullopt
//
// The listing answers "totalPages" unless `set_total_pages(false)`; an
// unknown id on delete is answered 404, as the service does.

#include "support/fake_web_service.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vo::test {

class FakeProjects {
public:
    explicit FakeProjects(FakeWebService& fake);

    // Adds a server project (it must hold "id" and "name").
    void add(nlohmann::json project);
    // The server projects, in listing order.
    [[nodiscard]] std::vector<nlohmann::json> projects() const;
    [[nodiscard]] std::vector<std::size_t> push_sizes() const;
    // The ids deleted so far, in order.
    [[nodiscard]] std::vector<std::string> deleted() const;

    void set_total_pages(bool sent);
    // Every delete answers this status (with an error body) while set.
    void set_delete_status(std::optional<int> status);

private:
    Reply push(const RecordedRequest& request);
    Reply list(const RecordedRequest& request) const;
    Reply remove(const RecordedRequest& request);

    mutable std::mutex mutex_;
    std::vector<nlohmann::json> projects_;
    std::vector<std::size_t> push_sizes_;
    std::vector<std::string> deleted_;
    bool total_pages_ = true;
    std::optional<int> delete_status_;
    int issued_ = 0;
};

}  // namespace vo::test
