/*
 * Holds published builds as ready-made JSON text and answers lookup and search requests by
 * splicing the matching texts into a reply. Publishing appends to a list guarded by a mutex, and
 * the route handlers filter that list in publish order. The handlers hold the list through a
 * shared pointer and carry their own copy of the prefix, so they don't depend on the registry
 * object staying alive.
 */
#include "support/fake_registry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace vo::test {
namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char holding a non-ASCII byte can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct Published {
    std::string name;
    std::string vers;
    std::string json;
    std::string haystack;  // lower-cased name and description, for search
};

// Joins the stored texts without parsing them, so each entry reaches the client byte for byte; no
// builds gives "[]". The pointers refer into the shared list, so the caller must hold its mutex.
std::string array_of(const std::vector<const Published*>& builds) {
    std::string out = "[";
    for (std::size_t i = 0; i < builds.size(); ++i) out += (i ? "," : "") + builds[i]->json;
    return out + "]";
}

std::string search_query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Keys are compared before decoding and must be followed by '=', so "query=x" does not
        // answer for "q".
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
            return form_decode(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// The form-decoded segments of a raw path after `prefix` + "/packages/".
std::vector<std::string> package_segments(std::string_view path, std::string_view prefix) {
    // The path must begin with the prefix and "/packages/"; nothing here checks it, and the routes
    // that call this guarantee it by their patterns.
    path.remove_prefix(prefix.size() + std::string_view("/packages/").size());
    std::vector<std::string> out;
    while (true) {
        auto slash = path.find('/');
        // Splitting comes before decoding, so an encoded slash stays inside its segment:
        // "acme/a%2Fb" gives "acme" and "a/b", not three segments.
        out.push_back(form_decode(path.substr(0, slash)));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

struct FakeRegistry::State {
    std::mutex mutex;
    std::vector<Published> builds;
};

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // Only a '+' in the raw text becomes a space. "%2B" decodes to 0x2B, a '+', and the
            // index then moves past it, so it is not decoded twice.
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            // Also takes a '%' without two hexadecimal digits after it, so "50%" and "%zz" pass
            // through unchanged. The digit checks above keep std::stoi from throwing.
            out += text[i];
        }
    }
    return out;
}

std::string FakeBuild::to_json() const {
    nlohmann::ordered_json j;
    j["name"] = name;
    j["vers"] = vers;
    // The checksum key is written even when unset, as null, whereas the unset optional fields
    // below are left out altogether.
    j["cksum"] = cksum ? nlohmann::ordered_json(*cksum) : nlohmann::ordered_json(nullptr);
    j["dl"] = dl.empty() ? "https://downloads.invalid/" + name + "-" + vers + ".zip" : dl;
    if (platform) j["platform"] = *platform;
    j["yanked"] = yanked;
    if (description) j["description"] = *description;
    if (houdini_compat) j["houdini_compat"] = *houdini_compat;
    return j.dump();
}

FakeRegistry::FakeRegistry(FakeWebService& service, std::string prefix, Auth auth)
    : service_(service), prefix_(std::move(prefix)), state_(std::make_shared<State>()) {
    auto state = state_;
    // Returns whether the name exists at all, and the JSON array of the builds that fit, or an
    // empty string for none. The text is built while the lock is held, because a later publish may
    // reallocate the vector and leave the collected pointers dangling. Names and versions must
    // match exactly, including case.
    auto matching = [state](const std::string& name, const std::string* vers) {
        std::lock_guard lock(state->mutex);
        bool known = false;
        std::vector<const Published*> out;
        for (const auto& b : state->builds) {
            if (b.name != name) continue;
            known = true;
            if (!vers || b.vers == *vers) out.push_back(&b);
        }
        return std::make_pair(known, out.empty() ? std::string() : array_of(out));
    };
    service_.route(
        "GET", prefix_ + "/packages/{}/{}",
        [matching, prefix = prefix_](const RecordedRequest& r) {
            auto seg = package_segments(r.path, prefix);
            auto [known, builds] = matching(seg[0] + "/" + seg[1], nullptr);
            // With no version filter, a known name has at least one build, so `builds` is never
            // empty past this point.
            if (!known) return Reply::json(404, R"({"error":"not found"})");
            return Reply::json(200, R"({"versions":)" + builds + "}");
        },
        auth);
    service_.route(
        "GET", prefix_ + "/packages/{}/{}/{}",
        [matching, prefix = prefix_](const RecordedRequest& r) {
            auto seg = package_segments(r.path, prefix);
            auto [known, builds] = matching(seg[0] + "/" + seg[1], &seg[2]);
            if (!known || builds.empty()) return Reply::json(404, R"({"error":"not found"})");
            return Reply::json(200, R"({"builds":)" + builds + "}");
        },
        auth);
    service_.route(
        "GET", prefix_ + "/packages",
        [state](const RecordedRequest& r) {
            const std::string needle = lower(search_query_value(r.query, "q"));
            std::lock_guard lock(state->mutex);
            std::vector<const Published*> found;
            for (const auto& b : state->builds)
                if (b.haystack.find(needle) != std::string::npos) found.push_back(&b);
            return Reply::json(
                200, R"({"packages":)" + array_of(found) + R"(,"total":)" + std::to_string(found.size()) + "}");
        },
        auth);
}

std::string FakeRegistry::url() const { return service_.base_url() + prefix_; }

void FakeRegistry::publish(const FakeBuild& build) { publish_json(build.name, build.vers, build.to_json()); }

void FakeRegistry::publish_json(std::string name, std::string vers, std::string entry_json) {
    std::string haystack = lower(name);
    // Parsed only to find a description for search. Text that isn't valid JSON raises no exception
    // here and is still stored as given, searchable by name alone.
    auto parsed = nlohmann::json::parse(entry_json, nullptr, false);
    if (parsed.is_object() && parsed.contains("description") && parsed["description"].is_string())
        haystack += "\n" + lower(parsed["description"].get<std::string>());
    std::lock_guard lock(state_->mutex);
    state_->builds.push_back({std::move(name), std::move(vers), std::move(entry_json), std::move(haystack)});
}

}  // namespace vo::test
