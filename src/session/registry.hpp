#pragma once
// Every session the application tracks, keyed by session id, behind one
// reader-writer lock. The lock is held only for in-memory work and is not
// re-entrant: release a guard from read()/write() before calling anything else.

#include "session/model.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vo::session {

// What create_starting hands the launch: the new session's three identifiers.
struct SessionIds {
    std::string session_id;
    std::string token;
    std::string launch_nonce;
};

class SessionRegistry {
public:
    using Map = std::unordered_map<std::string, Session>;

    // A guard with the map; the lock is released when the guard goes.
    template <typename Lock, typename M>
    struct Guard {
        Lock lock;
        M& map;
    };

    // Inserts a new session in `starting` with fresh id, token and nonce.
    SessionIds create_starting(std::optional<std::string> project_id, SessionSource source);

    [[nodiscard]] std::optional<Session> get(const std::string& id) const;
    [[nodiscard]] std::vector<Session> list() const;
    [[nodiscard]] Guard<std::shared_lock<std::shared_mutex>, const Map> read() const;
    [[nodiscard]] Guard<std::unique_lock<std::shared_mutex>, Map> write();

    // Applies `change` under the write lock; an unknown id applies nothing.
    // Returns whether the session was there.
    bool mutate(const std::string& id, const std::function<void(Session&)>& change);
    std::optional<Session> remove(const std::string& id);
    // Inserts each record unless its id is present (the present one wins).
    void restore(std::vector<Session> records);
    // Removes every other session with this pid and returns the first removed.
    // An owned (spawned) session is never removed here: a bridge that dials in
    // with a launched Houdini's pid must not take over the launch's session.
    std::optional<Session> supersede_pid(std::uint32_t pid, const std::string& keep_id);
    void mark_owned(const std::string& id);
    void clear_owned(const std::string& id);
    [[nodiscard]] bool is_owned(const std::string& id) const;
    // True only for a known id whose stored token is not empty and equals
    // `token`; compared in constant time so a caller cannot learn it bytewise.
    [[nodiscard]] bool authorize(const std::string& id, std::string_view token) const;

private:
    mutable std::shared_mutex mutex_;
    Map map_;
};

// Constant-time equality of two byte strings (length is not hidden).
[[nodiscard]] bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace vo::session
