/*
 * Answers the creator web API from in-memory maps. The constructor registers the handlers as
 * routes; tests seed the maps through the add_ methods, and requests then read or change the same
 * maps, so a package created over HTTP can be listed, given versions and inspected with
 * versions(). One non-recursive mutex guards all of this state, so a handler that calls
 * add_package or add_version must not hold it at that moment. Presigning also touches the object
 * store, which learns the headers to demand before the client gets the URL.
 */
#include "support/fake_creator.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>

namespace vo::test {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPersonalCreator = "ada";
constexpr std::string_view kVersions = "/v1/creator/packages/{}/{}/versions";
constexpr std::string_view kVersion = "/v1/creator/packages/{}/{}/versions/{}";

Reply not_found(std::string_view what) {
    return Reply::json(404,
                       ojson{{"error", {{"code", "NOT_FOUND"}, {"message", std::string(what) + " not found"}}}}.dump());
}

// The decoded value of `key` in a query string, if present.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    // Takes one pair per round and returns the first match. In "page=2&limit=50" a search for
    // "limit" skips "page=2", drops it together with its '&', and returns "50". A key without '='
    // yields an empty string, not nullopt. Keys are compared undecoded; only the value is decoded,
    // with '+' read as a space.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return eq == std::string_view::npos ? std::string()
                                                : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

long query_number(std::string_view query, std::string_view key, long fallback) {
    auto text = query_value(query, key);
    long value = fallback;
    // from_chars leaves `value` alone when the text has no leading number or overflows, so the
    // fallback survives; "12abc" gives 12.
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

std::string creator_of(const std::string& organization) {
    return organization.empty() ? std::string(kPersonalCreator) : organization;
}

// A package path spans two route segments, so the first two captures are joined again to form the
// key of versions_, for example "ada/pkg-1".
std::string package_path(const RecordedRequest& r) { return r.captures.at(0) + "/" + r.captures.at(1); }

}  // namespace

FakeCreator::FakeCreator(FakeWebService& fake, FakeObjectStore& store) : store_(store) {
    // The routes keep a plain `this`, so this object must outlive every request the service still
    // handles. `handler` is generic because some handlers are const members and others are not.
    auto on = [&](std::string method, std::string_view pattern, auto handler) {
        fake.route(std::move(method), std::string(pattern),
                   [this, handler](const RecordedRequest& r) { return (this->*handler)(r); });
    };
    on("GET", "/v1/creator/packages", &FakeCreator::list_packages);
    on("POST", "/v1/creator/packages", &FakeCreator::create_package);
    on("GET", kVersions, &FakeCreator::list_versions);
    on("POST", kVersions, &FakeCreator::register_version);
    on("PATCH", kVersion, &FakeCreator::patch_version);
    on("DELETE", kVersion, &FakeCreator::delete_version);
    on("GET", "/v1/organizations/{}/library", &FakeCreator::library);
    on("GET", "/v1/storage", &FakeCreator::storage);
    on("POST", "/v1/storage/{}/upload", &FakeCreator::presign);
}

// Call with mutex_ held. Versions and upload keys draw from the same counter, so version ids can
// have gaps: an upload presigned between two versions makes them v-1 and v-3.
std::string FakeCreator::next_id() { return std::to_string(++issued_); }

void FakeCreator::add_package(const std::string& organization, ojson package) {
    std::lock_guard lock(mutex_);
    // Gives a new package an empty version list, so that listing its versions answers 200 rather
    // than 404; a list already there is kept. This must come before the move below, which empties
    // `package`.
    versions_.try_emplace(package["path"].get<std::string>());
    packages_[organization].push_back(std::move(package));
}

void FakeCreator::add_packages(const std::string& organization, int count) {
    for (int n = 1; n <= count; ++n)
        add_package(organization, {{"path", creator_of(organization) + "/pkg-" + std::to_string(n)},
                                   {"title", "Package " + std::to_string(n)},
                                   {"status", "published"}});
}

void FakeCreator::set_total_pages(bool sent) {
    std::lock_guard lock(mutex_);
    total_pages_ = sent;
}

std::string FakeCreator::add_version(const std::string& package_path, ojson version) {
    std::lock_guard lock(mutex_);
    std::string id = "v-" + next_id();
    // Defaults go in first and the caller's fields are laid over them, so a test can seed an
    // inactive version by passing "isActive" as false.
    ojson stored{{"id", id}, {"isActive", true}, {"createdAt", "2026-12-14T09:00:00Z"}};
    for (auto& [k, v] : version.items()) stored[k] = v;
    versions_[package_path].push_back(std::move(stored));
    return id;
}

std::vector<ojson> FakeCreator::versions(const std::string& package_path) const {
    std::lock_guard lock(mutex_);
    auto it = versions_.find(package_path);
    return it == versions_.end() ? std::vector<ojson>{} : it->second;
}

void FakeCreator::add_library_item(const std::string& organization, ojson item) {
    std::lock_guard lock(mutex_);
    library_[organization].push_back(std::move(item));
}

void FakeCreator::add_storage(const std::string& organization, ojson entry) {
    std::lock_guard lock(mutex_);
    storage_[organization].push_back(std::move(entry));
}

void FakeCreator::set_required_headers(std::map<std::string, std::string> headers) {
    std::lock_guard lock(mutex_);
    required_headers_ = std::move(headers);
}

Reply FakeCreator::list_packages(const RecordedRequest& r) const {
    const std::string org = query_value(r.query, "organization").value_or("");
    // Clamping to 1 keeps the first index from going negative and the totalPages division from
    // dividing by zero.
    const long page = std::max(1L, query_number(r.query, "page", 1));
    const long limit = std::max(1L, query_number(r.query, "limit", 20));
    std::lock_guard lock(mutex_);
    auto it = packages_.find(org);
    // Stands in for an organization without packages, so it gets 200 with an empty page; being a
    // named object, it lets `all` be a reference without copying the catalogue.
    const std::vector<ojson> none;
    const auto& all = it == packages_.end() ? none : it->second;
    const auto total = static_cast<long>(all.size());
    ojson items = ojson::array();
    // With 45 packages, page 3 and limit 20 this runs over indices 40 to 44, and totalPages
    // becomes (45 + 19) / 20 = 3. A page past the end starts beyond `total` and comes back empty.
    for (long i = (page - 1) * limit; i < std::min(total, page * limit); ++i)
        items.push_back(all[static_cast<std::size_t>(i)]);
    ojson body{{"packages", std::move(items)}, {"total", total}, {"page", page}, {"limit", limit}};
    if (total_pages_) body["totalPages"] = (total + limit - 1) / limit;
    return Reply::json(200, body.dump());
}

Reply FakeCreator::create_package(const RecordedRequest& r) {
    // With exceptions switched off, malformed JSON parses to a discarded value, which is not an
    // object and so gets the 400 below.
    ojson request = ojson::parse(r.body, nullptr, false);
    if (!request.is_object() || !request.contains("title")) return Reply::json(400, R"({"error":"title required"})");
    const std::string org = request.value("organization", std::string());
    std::string slug = request["title"].get<std::string>();
    // Each character that is not alphanumeric becomes one '-', without merging: "My Tool 2" gives
    // "my-tool-2", and two spaces give two dashes.
    std::transform(slug.begin(), slug.end(), slug.begin(),
                   [](unsigned char c) { return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-'; });
    ojson package{{"path", creator_of(org) + "/" + slug}, {"title", request["title"]}, {"status", "draft"}};
    for (const char* key : {"shortDescription", "richDescription"})
        if (request.contains(key)) package[key] = request[key];
    package["createdAt"] = "2026-12-14T09:00:00Z";
    // Takes the lock itself, which is why this handler holds none.
    add_package(org, package);
    return Reply::json(201, package.dump());
}

Reply FakeCreator::list_versions(const RecordedRequest& r) const {
    std::lock_guard lock(mutex_);
    auto it = versions_.find(package_path(r));
    // A known package without versions has an empty list here and answers 200; only a path absent
    // from the map is a 404.
    if (it == versions_.end()) return not_found("Package");
    return Reply::json(200, ojson{{"versions", it->second}, {"total", it->second.size()}}.dump());
}

Reply FakeCreator::register_version(const RecordedRequest& r) {
    ojson body = ojson::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("versionNumber") || !body.contains("builds"))
        return Reply::json(400, R"({"error":"versionNumber and builds required"})");
    const std::string path = package_path(r);
    {
        // The lock covers just the checks and is released with this block, because add_version
        // below locks the same mutex and would deadlock.
        std::lock_guard lock(mutex_);
        auto it = versions_.find(path);
        if (it == versions_.end()) return not_found("Package");
        // Numbers are compared as JSON values, so "1.0" and "1.0.0" count as different. Seeded
        // versions need a "versionNumber" too: `v` is const, and looking up a missing key in a
        // const JSON object is undefined.
        for (const auto& v : it->second)
            if (v["versionNumber"] == body["versionNumber"])
                return Reply::text(409, "Version " + body["versionNumber"].get<std::string>() + " already exists");
    }
    // Only these fields are stored; "builds" has to be present in the request but is not kept, so
    // versions() never shows it for a registered version.
    ojson version{{"versionNumber", body["versionNumber"]}};
    if (body.contains("changelog")) version["changelog"] = body["changelog"];
    if (body.contains("houdiniMinVersion")) version["houdiniMinVersion"] = body["houdiniMinVersion"];
    if (body.contains("houdiniMaxVersion")) version["houdiniMaxVersion"] = body["houdiniMaxVersion"];
    const std::string id = add_version(path, version);
    return Reply::json(201, ojson{{"id", id}, {"versionNumber", body["versionNumber"]}}.dump());
}

Reply FakeCreator::patch_version(const RecordedRequest& r) {
    ojson body = ojson::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("isActive")) return Reply::json(400, R"({"error":"isActive required"})");
    // Held through the reply, since `v` refers into the stored list and is changed in place.
    std::lock_guard lock(mutex_);
    for (auto& v : versions_[package_path(r)])
        if (v["id"] == r.captures.at(2)) {
            v["isActive"] = body["isActive"];
            return Reply::json(200, v.dump());
        }
    return not_found("Version");
}

Reply FakeCreator::delete_version(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto& list = versions_[package_path(r)];
    // erase_if removes matches silently, so an unchanged size is how an unknown id is noticed.
    const auto before = list.size();
    std::erase_if(list, [&](const ojson& v) { return v["id"] == r.captures.at(2); });
    if (list.size() == before) return not_found("Version");
    return Reply::json(200, "{}");
}

Reply FakeCreator::library(const RecordedRequest& r) const {
    std::lock_guard lock(mutex_);
    auto it = library_.find(r.captures.at(0));
    return Reply::json(200, ojson{{"licenses", it == library_.end() ? ojson::array() : ojson(it->second)}}.dump());
}

Reply FakeCreator::storage(const RecordedRequest& r) const {
    const std::string org = query_value(r.query, "organization").value_or("");
    std::lock_guard lock(mutex_);
    auto it = storage_.find(org);
    return Reply::json(200, ojson{{"storage", it == storage_.end() ? ojson::array() : ojson(it->second)}}.dump());
}

Reply FakeCreator::presign(const RecordedRequest& r) {
    const std::string id = r.captures.at(0);
    const std::string filename = query_value(r.query, "filename").value_or("");
    std::lock_guard lock(mutex_);
    // The request names only a storage id, so every organization's entries are searched, and the
    // one holding it decides the creator in the key. The pointer stays valid because the lock is
    // held to the end.
    const ojson* entry = nullptr;
    std::string owner;
    for (const auto& [org, entries] : storage_)
        for (const auto& e : entries)
            if (e["id"] == id) {
                entry = &e;
                owner = org;
            }
    if (entry == nullptr) return not_found("Storage");
    // The issued number keeps keys distinct when the same filename is uploaded twice, as in
    // "releases/ada/4-tool.zip" and "releases/ada/5-tool.zip".
    const std::string key = "releases/" + creator_of(owner) + "/" + next_id() + "-" + filename;
    // The store is given the same headers the reply lists, so set_required_headers must run before
    // the presign request it is meant to affect.
    store_.require_headers(key, required_headers_);
    ojson reply{{"uploadUrl", store_.url(key)},
                {"publicUrl", "https://cdn.example.test/" + key},
                {"bucket", entry->value("bucket", std::string("releases"))},
                {"key", key},
                {"contentType", query_value(r.query, "contentType").value_or("")},
                {"requiredHeaders", required_headers_},
                {"expiresInSeconds", 900}};
    return Reply::json(200, reply.dump());
}

}  // namespace vo::test
