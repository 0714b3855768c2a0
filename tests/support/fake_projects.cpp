/*
 * Keeps one user's project list in memory and serves it through push, list and delete handlers
 * registered on the fake web service, while tests seed and inspect the same list directly.
 * Handlers and accessors share one mutex, since a request may be answered on a different thread
 * from the test's. The accessors return copies made under that lock, so a test holds a snapshot
 * that later requests don't change.
 */
#include "support/fake_projects.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vo::test {

namespace {

// The integer value of `key` in a query string, or `fallback`.
long page_query_number(std::string_view query, std::string_view key, long fallback) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        // The '=' must follow the key directly, so "pages=2" is not taken for "page". The first
        // match wins.
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
            long value = fallback;
            const auto text = pair.substr(key.size() + 1);
            // from_chars leaves `value` alone when it can't read a number, so "page=abc" yields
            // the fallback, while "page=3x" yields 3.
            std::from_chars(text.data(), text.data() + text.size(), value);
            return value;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return fallback;
}

}  // namespace

// The handlers capture `this`, so the object must stay alive for as long as the service can still
// dispatch to them.
FakeProjects::FakeProjects(FakeWebService& fake) {
    fake.route("PUT", "/v1/user/projects", [this](const RecordedRequest& r) { return push(r); });
    fake.route("GET", "/v1/user/projects", [this](const RecordedRequest& r) { return list(r); });
    fake.route("DELETE", "/v1/user/projects/{}", [this](const RecordedRequest& r) { return remove(r); });
}

void FakeProjects::add(nlohmann::json project) {
    std::lock_guard lock(mutex_);
    projects_.push_back(std::move(project));
}

std::vector<nlohmann::json> FakeProjects::projects() const {
    std::lock_guard lock(mutex_);
    return projects_;
}

std::vector<std::size_t> FakeProjects::push_sizes() const {
    std::lock_guard lock(mutex_);
    return push_sizes_;
}

std::vector<std::string> FakeProjects::deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
}

void FakeProjects::set_total_pages(bool sent) {
    std::lock_guard lock(mutex_);
    total_pages_ = sent;
}

void FakeProjects::set_delete_status(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    delete_status_ = status;
}

Reply FakeProjects::push(const RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("projects") || !body["projects"].is_array())
        return Reply::json(400, R"({"message":"bad push body"})");
    std::lock_guard lock(mutex_);
    push_sizes_.push_back(body["projects"].size());
    for (const auto& pushed : body["projects"]) {
        // Searches the live list, which includes records stored earlier in this same push. Two new
        // records of one name therefore end as a single project: the first gets "srv-1", the
        // second replaces it under that id.
        auto same_name = std::ranges::find_if(
            projects_, [&](const nlohmann::json& p) { return p.value("name", "") == pushed.value("name", ""); });
        nlohmann::json stored = pushed;
        if (same_name != projects_.end()) {
            // The pushed record replaces the old one whole, so fields it lacks are lost. Only the
            // server's id survives, whatever id the client sent.
            stored["id"] = (*same_name)["id"];
            *same_name = stored;
        } else {
            stored["id"] = "srv-" + std::to_string(++issued_);
            projects_.push_back(stored);
        }
    }
    return Reply::json(200, nlohmann::json{{"projects", projects_}, {"count", projects_.size()}}.dump());
}

Reply FakeProjects::list(const RecordedRequest& request) const {
    const long page = page_query_number(request.query, "page", 1);
    const long limit = std::max(1L, page_query_number(request.query, "limit", 100));
    std::lock_guard lock(mutex_);
    const auto total = static_cast<long>(projects_.size());
    nlohmann::json slice = nlohmann::json::array();
    // With 5 projects, page 2 and limit 2 this copies indexes 2 and 3. Page 0 starts at a negative
    // index and a page past the end starts beyond `total`, so both give an empty array.
    for (long i = (page - 1) * limit; i >= 0 && i < std::min(total, page * limit); ++i)
        slice.push_back(projects_[static_cast<std::size_t>(i)]);
    nlohmann::json reply{{"projects", slice}, {"total", total}, {"page", page}, {"limit", limit}};
    // Rounds up: 5 projects at 2 per page give (5 + 1) / 2 = 3 pages, and an empty list gives 0.
    if (total_pages_) reply["totalPages"] = (total + limit - 1) / limit;
    return Reply::json(200, reply.dump());
}

Reply FakeProjects::remove(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // Checked before the lookup, so a forced status also covers unknown ids and leaves the list
    // and `deleted_` untouched.
    if (delete_status_) return Reply::json(*delete_status_, R"({"message":"unavailable"})");
    const std::string& id = request.captures.at(0);
    auto it = std::ranges::find_if(projects_, [&](const nlohmann::json& p) { return p.value("id", "") == id; });
    if (it == projects_.end()) return Reply::json(404, R"({"message":"not found"})");
    projects_.erase(it);
    deleted_.push_back(id);
    return Reply::json(200, "{}");
}

}  // namespace vo::test
