/*
 * Holds the sessions in a map behind one shared mutex. Lookups return copies made under a shared
 * lock, changes run under an exclusive one, and read() and write() hand the lock itself to the
 * caller along with the map. Ownership marks and tokens live in the session records, so
 * supersede_pid(), is_owned() and authorize() decide from the same data the other methods change.
 */
#include "session/registry.hpp"

#include "foundation/text/uuid.hpp"

namespace vo::session {

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are collected with OR over the whole length instead of stopping at the first
    // one; volatile keeps the compiler from cutting the loop short.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

SessionIds SessionRegistry::create_starting(std::optional<std::string> project_id, SessionSource source) {
    SessionIds ids{foundation::uuid::new_v4(), foundation::uuid::new_v4(), foundation::uuid::new_v4()};
    Session s;
    s.session_id = ids.session_id;
    s.launch_nonce = ids.launch_nonce;
    s.token = ids.token;
    s.started_at = now_text();
    s.project_id = std::move(project_id);
    s.source = source;
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(s.session_id, std::move(s));
    return ids;
}

std::optional<Session> SessionRegistry::get(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

std::vector<Session> SessionRegistry::list() const {
    std::shared_lock lock(mutex_);
    std::vector<Session> out;
    out.reserve(map_.size());
    for (const auto& [id, s] : map_) out.push_back(s);
    return out;
}

SessionRegistry::Guard<std::shared_lock<std::shared_mutex>, const SessionRegistry::Map> SessionRegistry::read() const {
    return {std::shared_lock(mutex_), map_};
}

SessionRegistry::Guard<std::unique_lock<std::shared_mutex>, SessionRegistry::Map> SessionRegistry::write() {
    return {std::unique_lock(mutex_), map_};
}

// The callback runs with the lock held, so it must not call the registry; nor may it alter
// session_id, since the map key would stay the old one.
bool SessionRegistry::mutate(const std::string& id, const std::function<void(Session&)>& change) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    change(it->second);
    return true;
}

std::optional<Session> SessionRegistry::remove(const std::string& id) {
    std::unique_lock lock(mutex_);
    auto node = map_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void SessionRegistry::restore(std::vector<Session> records) {
    std::unique_lock lock(mutex_);
    for (auto& r : records) {
        // Copied first because r is handed over to the map in the same call.
        std::string id = r.session_id;
        map_.try_emplace(std::move(id), std::move(r));
    }
}

std::optional<Session> SessionRegistry::supersede_pid(std::uint32_t pid, const std::string& keep_id) {
    std::unique_lock lock(mutex_);
    // Ids are gathered first, as extracting an entry inside the range-for would invalidate its
    // iterator. With several matches, which one is returned follows the map's unspecified order.
    std::vector<std::string> ids;
    for (const auto& [id, s] : map_)
        if (s.pid && *s.pid == pid && id != keep_id && !s.owned) ids.push_back(id);
    std::optional<Session> first;
    for (const auto& id : ids) {
        auto node = map_.extract(id);
        if (!first) first = std::move(node.mapped());
    }
    return first;
}

void SessionRegistry::mark_owned(const std::string& id) {
    mutate(id, [](Session& s) { s.owned = true; });
}

void SessionRegistry::clear_owned(const std::string& id) {
    mutate(id, [](Session& s) { s.owned = false; });
}

// An id no longer in the map counts as not owned; a mutate() or remove() that follows then finds
// nothing to change either.
bool SessionRegistry::is_owned(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    return it != map_.end() && it->second.owned;
}

bool SessionRegistry::authorize(const std::string& id, std::string_view token) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    // A session restored from the file has no token; an empty presented
    // token must not pass for it.
    if (it == map_.end() || it->second.token.empty()) return false;
    return tokens_equal(it->second.token, token);
}

}  // namespace vo::session
