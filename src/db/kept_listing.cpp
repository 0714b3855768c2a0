// The kept project listing: every row of the projects table as the engine
// last gave it, packed, in rowid order, and per JSON form one text of the
// whole listing with where each row's object begins in it.
//
// Whether the rows are still the table's is asked of the connection they
// were read through, which is also the connection the application writes
// these rows through (write_through_listing). Its data_version moves when
// any other connection commits: every row is then read again and compared
// with its pack. Its own commits leave data_version alone; the update hook
// has named each row they changed, and only those rows are read again. A
// changed row's object is written again from its pack, into the text in place
// while no one holds the text and the order stands, or into a new text.

#include "db/kept_listing.hpp"

#include "db/db.hpp"
#include "db/project_row_json.hpp"
#include "db/projects.hpp"
#include "db/projects_json.hpp"
#include "db/row_pack.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vo::db::projects {
namespace {

using detail::Cell;
using detail::Cells;
using detail::kRowidColumn;
using detail::pack_row;
using detail::same_pack;
using detail::unpack;

constexpr std::size_t kForms = 2;  // JsonForm::Ui, JsonForm::Sorted
constexpr std::uint32_t kNotInText = std::numeric_limits<std::uint32_t>::max();

std::size_t form_index(JsonForm form) { return form == JsonForm::Ui ? 0 : 1; }

struct KeptRow {
    std::int64_t rowid = 0;
    std::int64_t sort_order = 0;
    std::string pack;
    // Where in `pack` the text the listing orders by, and the owner, lie.
    std::uint32_t updated_at_at = 0;
    std::uint32_t updated_at_size = 0;
    std::uint32_t owner_at = 0;
    std::uint32_t owner_size = 0;
    // The row's place in each form's text, when it is in it.
    std::array<std::uint32_t, kForms> at{kNotInText, kNotInText};
    bool positioned = false;
    bool owned = false;
    // Bit per form: the pack changed since the row's object there was written.
    std::uint8_t stale = 0;

    [[nodiscard]] std::string_view updated_at() const {
        return std::string_view(pack).substr(updated_at_at, updated_at_size);
    }
    [[nodiscard]] std::string_view owner() const { return std::string_view(pack).substr(owner_at, owner_size); }
    [[nodiscard]] bool owned_by(std::optional<std::string_view> who) const {
        return owned == who.has_value() && (!who || owner() == *who);
    }

    void set_pack(std::string packed) {
        pack = std::move(packed);
        Cells cells;
        Cell owner_cell;
        unpack(pack, cells, owner_cell);
        const auto offset = [&](std::string_view text) {
            return static_cast<std::uint32_t>(text.empty() ? 0 : text.data() - pack.data());
        };
        positioned = cells[detail::kSortOrder].type != SQLITE_NULL;
        sort_order = cells[detail::kSortOrder].integer;
        updated_at_at = offset(cells[detail::kUpdatedAt].text);
        updated_at_size = static_cast<std::uint32_t>(cells[detail::kUpdatedAt].text.size());
        owned = owner_cell.type != SQLITE_NULL;
        owner_at = offset(owner_cell.text);
        owner_size = static_cast<std::uint32_t>(owner_cell.text.size());
        stale = (1u << kForms) - 1;
    }

    // The row's object in `form`, appended to `out`; false when the writer gives up.
    bool write(JsonForm form, std::string& out) const {
        Cells cells;
        Cell owner_cell;
        unpack(pack, cells, owner_cell);
        return detail::write_row_json(form, cells, out);
    }
};

// The listing's order: positioned rows by position, then the latest update first.
bool listed_before(const KeptRow& a, const KeptRow& b) {
    if (a.positioned != b.positioned) return a.positioned;
    if (a.positioned && a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    if (a.updated_at() != b.updated_at()) return a.updated_at() > b.updated_at();
    return a.rowid < b.rowid;
}

// Whether the calling thread holds the only reference to `text`, so it may
// change it: every other holder took it under the listing's lock, and has
// let go of it once the count reads one.
bool sole_holder(const std::shared_ptr<std::string>& text) {
    if (text.use_count() != 1) return false;
    // Pairs with the release of the last other holder's count, so its reading
    // of the text comes before the changes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

// The listing's connection while this thread holds the listing's lock.
thread_local sqlite3* t_held = nullptr;

struct Holding {
    sqlite3* previous;
    explicit Holding(sqlite3* db) : previous(std::exchange(t_held, db)) {}
    ~Holding() { t_held = previous; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
};

// Whether a statement of `db` is under way (stepped and not yet reset).
bool statement_running(sqlite3* db) {
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt))
        if (sqlite3_stmt_busy(stmt) != 0) return true;
    return false;
}

class KeptListings {
public:
    static KeptListings& instance() {
        // Never destroyed: a listing may still be asked for while the process exits.
        static KeptListings* kept = [] {
            auto* created = new KeptListings;
            std::atexit([] { instance().close(); });
            return created;
        }();
        return *kept;
    }

    SharedText listing(std::optional<std::string_view> owner, JsonForm form) {
        // Asked for while a write holds the listing: the full path answers.
        if (t_held != nullptr) return nullptr;
        std::lock_guard lock(mutex_);
        if (closed_ || owner_pid_ != ::getpid()) return nullptr;
        if (!connect()) return nullptr;
        const Holding holding(conn_->raw());
        // A claim or a seeding changes rows, read again before listing; more
        // rounds than that mean others keep changing them: list the full way.
        // Either needs the write lock, and the listing's lock is held: while
        // another process writes, the full path claims, waiting on its own.
        for (int round = 0; round < 4; ++round) {
            if (!refresh_or_forget()) return nullptr;
            if (owner && unowned_ > 0) {
                if (!write_now([&] { return db_claim_unowned_projects(*conn_, *owner).has_value(); })) return nullptr;
                continue;
            }
            if (unpositioned_ > 0) {
                if (!write_now([&] { return seed_project_sort_order(*conn_).has_value(); })) return nullptr;
                continue;
            }
            return text_for(owner, form);
        }
        return nullptr;
    }

    // Runs `write` on the listing's connection; false when it is not for
    // `caller`'s. `committed` is the outcome of the transaction it ran in.
    bool run_write(Connection& caller, const std::function<void(Connection&)>& write, SqlResult<void>& committed) {
        sqlite3* db = caller.raw();
        if (db == nullptr || sqlite3_get_autocommit(db) == 0 || statement_running(db)) return false;
        const char* file = sqlite3_db_filename(db, "main");
        if (file == nullptr || *file == '\0') return false;
        std::unique_lock lock(mutex_);
        // The file's write lock first, and never waited for under the
        // listing's lock: while another process holds it, the listing's lock
        // is let go between tries, so listings never queue behind this write.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        WriteLock taken = WriteLock::Failed;
        for (std::size_t attempt = 0;; ++attempt) {
            if (closed_ || owner_pid_ != ::getpid() || !connect()) return false;
            const char* own = sqlite3_db_filename(conn_->raw(), "main");
            if (own == nullptr || std::strcmp(own, file) != 0) return false;
            taken = begin_write_now();
            if (taken != WriteLock::Busy || std::chrono::steady_clock::now() >= deadline) break;
            lock.unlock();
            std::this_thread::sleep_for(retry_delay(attempt));
            lock.lock();
        }
        const Holding holding(conn_->raw());
        // However the write ends, no transaction is left open on the shared
        // connection: what it wrote is then gone, and every row is read again
        // rather than trusting what the hook heard.
        struct Closing {
            KeptListings& kept;
            ~Closing() {
                if (sqlite3_get_autocommit(kept.conn_->raw()) != 0) return;
                (void)kept.conn_->execute_batch("ROLLBACK");
                kept.overflow_ = true;
            }
        } closing{*this};
        if (taken == WriteLock::Busy) {
            // Still held elsewhere when the wait is over: the write meets
            // the lock at once and fails as it would have after waiting.
            (void)conn_->set_busy_timeout(0);
            write(*conn_);
            (void)conn_->set_busy_timeout(kBusyTimeoutMs);
            return true;
        }
        write(*conn_);
        // A write that ended the transaction itself (or that the engine
        // rolled back) leaves nothing to commit.
        if (taken == WriteLock::Taken && sqlite3_get_autocommit(conn_->raw()) == 0)
            committed = conn_->execute_batch("COMMIT");
        return true;
    }

private:
    // Objects written afresh, by their place in the listing.
    using Pieces = std::vector<std::pair<std::uint32_t, std::string>>;

    struct FormText {
        std::optional<std::string> owner;
        std::uint64_t generation = 0;
        // Changed in place only while no one else holds it (sole_holder).
        std::shared_ptr<std::string> text;
        // Where each listed row's object begins, then one past the closing bracket.
        std::vector<std::size_t> starts;
        // The owner and generation at which a row would not be written: until
        // a row changes, the full path answers at once.
        std::optional<std::pair<std::optional<std::string>, std::uint64_t>> given_up;
    };

    // More rows named by the hook than this are read the full way.
    static constexpr std::size_t kMostChanged = 8192;
    // About what a row's object adds to its pack: the keys and quotes, less
    // the lengths and types of the cells.
    static constexpr std::size_t kKeysOverPack = 272;
    // More changed objects than this make a new text rather than edits in place.
    static constexpr std::size_t kMostEditsInPlace = 16;

    // ---- The file's write lock --------------------------------------------------------

    // How long a write waits for another connection's write lock, as the
    // engine's busy timeout does for the application's other connections.
    static constexpr int kBusyTimeoutMs = 5000;

    enum class WriteLock { Taken, Busy, Failed };

    // BEGIN IMMEDIATE on the listing's connection, without waiting: Busy
    // while another connection holds the write lock, Failed for any other
    // reason (the write then runs as it is, and meets that reason itself).
    WriteLock begin_write_now() {
        if (!conn_->set_busy_timeout(0)) return WriteLock::Failed;
        const int rc = sqlite3_exec(conn_->raw(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        (void)conn_->set_busy_timeout(kBusyTimeoutMs);
        if (rc == SQLITE_OK) return WriteLock::Taken;
        return (rc & 0xff) == SQLITE_BUSY ? WriteLock::Busy : WriteLock::Failed;
    }

    // The engine's own pauses between tries of a busy lock.
    static std::chrono::milliseconds retry_delay(std::size_t attempt) {
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        return std::chrono::milliseconds(kDelays[std::min(attempt, std::size(kDelays) - 1)]);
    }

    // Runs `write` (on the listing's connection, under its lock) when the
    // write lock is free at once, committing what it wrote; false when the
    // lock is not free, or the write or its commit fails.
    template <typename F>
    bool write_now(F&& write) {
        if (begin_write_now() != WriteLock::Taken) return false;
        const bool written = write();
        if (sqlite3_get_autocommit(conn_->raw()) != 0) return written;
        if (written && conn_->execute_batch("COMMIT")) return true;
        if (sqlite3_get_autocommit(conn_->raw()) == 0) (void)conn_->execute_batch("ROLLBACK");
        return false;
    }

    // ---- The connection and its hooks --------------------------------------------

    // The connection to today's file, opened again when the home or the file changed.
    bool connect() {
        auto path = get_db_path();
        if (!path) return false;
        if (conn_ && (path_ != path->native() || file_has_moved(conn_->raw()))) reset();
        if (conn_) return true;
        auto conn = Connection::open(*path);
        if (!conn || !conn->set_busy_timeout(kBusyTimeoutMs)) return false;
        // Its reads go through every row in order or to a few by rowid: a
        // page cache larger than the tree's upper levels would only hold memory.
        if (!conn->execute_batch("PRAGMA cache_size=-512;")) return false;
        sqlite3* db = conn->raw();
        sqlite3_update_hook(db, &KeptListings::on_update, this);
        sqlite3_commit_hook(db, &KeptListings::on_commit, this);
        sqlite3_rollback_hook(db, &KeptListings::on_rollback, this);
        sqlite3_set_authorizer(db, &KeptListings::authorize, nullptr);
        conn_.emplace(std::move(*conn));
        path_ = path->native();
        return true;
    }

    // A row inserted, updated or deleted by the listing's connection; known
    // for certain only once its transaction commits.
    static void on_update(void* self, int, const char* database, const char* table, sqlite3_int64 rowid) {
        auto& kept = *static_cast<KeptListings*>(self);
        if (std::strcmp(table, "projects") != 0 || std::strcmp(database, "main") != 0) return;
        if (kept.pending_.size() >= kMostChanged) {
            kept.pending_overflow_ = true;
            return;
        }
        try {
            kept.pending_.push_back(rowid);
        } catch (const std::bad_alloc&) {
            kept.pending_overflow_ = true;
        }
    }

    static int on_commit(void* self) {
        auto& kept = *static_cast<KeptListings*>(self);
        if (kept.pending_overflow_ || kept.changed_.size() + kept.pending_.size() > kMostChanged) {
            kept.overflow_ = true;
        } else {
            try {
                kept.changed_.insert(kept.changed_.end(), kept.pending_.begin(), kept.pending_.end());
            } catch (const std::bad_alloc&) {
                kept.overflow_ = true;
            }
        }
        kept.pending_.clear();
        kept.pending_overflow_ = false;
        return 0;  // the commit goes on
    }

    static void on_rollback(void* self) {
        auto& kept = *static_cast<KeptListings*>(self);
        kept.pending_.clear();
        kept.pending_overflow_ = false;
    }

    // A DELETE of the whole table would otherwise empty it in one step that
    // the update hook never hears of; ignoring the action deletes row by row.
    static int authorize(void*, int action, const char* table, const char*, const char*, const char*) {
        if (action == SQLITE_DELETE && table != nullptr && std::strcmp(table, "projects") == 0) return SQLITE_IGNORE;
        return SQLITE_OK;
    }

    // ---- Reading the rows ----------------------------------------------------------

    // refresh(), after which, should it fail or throw, the next one reads every row.
    bool refresh_or_forget() {
        bool refreshed = false;
        try {
            refreshed = refresh();
        } catch (...) {
            forget_rows();
            throw;
        }
        if (!refreshed) forget_rows();
        return refreshed;
    }

    // Reads again the rows that may have changed: those the hook named, or
    // all of them when another connection committed.
    bool refresh() {
        auto version = data_version();
        if (!version) return false;
        if (loaded_ && *version == data_version_ && !overflow_ && changed_.empty()) return true;
        // One snapshot for the version and the rows it stands for.
        auto tx = conn_->transaction(Connection::Begin::Deferred);
        if (!tx) return false;
        version = data_version();
        if (!version) return false;
        const bool all = !loaded_ || *version != data_version_ || overflow_;
        if (!(all ? read_all() : read_changed())) return false;
        if (!tx->commit()) return false;
        data_version_ = *version;
        changed_.clear();
        overflow_ = false;
        loaded_ = true;
        return true;
    }

    SqlResult<std::int64_t> data_version() {
        return conn_->query_row("PRAGMA data_version", [](const Statement& row) { return row.int64(0); });
    }

    // The rows with their owner and rowid after PROJECT_COLUMNS.
    std::optional<Statement> select_rows(std::string_view rest) {
        auto stmt = conn_->prepare(fmt::format("SELECT {}, user_id, rowid FROM projects {}", PROJECT_COLUMNS, rest));
        if (!stmt || stmt->column_count() != kRowidColumn + 1) return std::nullopt;
        return std::move(*stmt);
    }

    void count(const KeptRow& row, int sign) {
        if (!row.owned) unowned_ = static_cast<std::size_t>(static_cast<std::int64_t>(unowned_) + sign);
        if (!row.positioned) unpositioned_ = static_cast<std::size_t>(static_cast<std::int64_t>(unpositioned_) + sign);
    }

    // Every row, compared where the engine holds it with its pack: only the
    // rows that differ are packed again.
    bool read_all() {
        auto stmt = select_rows("ORDER BY rowid");
        if (!stmt) return false;
        std::vector<KeptRow> rows;
        rows.reserve(rows_.size());
        bool changed = false;
        bool regrouped = false;  // rows came, went or changed owner
        std::size_t old = 0;
        unowned_ = 0;
        unpositioned_ = 0;
        for (;;) {
            auto more = stmt->step();
            if (!more) return false;
            if (!*more) break;
            sqlite3_stmt* raw = stmt->raw();
            const std::int64_t rowid = sqlite3_column_int64(raw, kRowidColumn);
            while (old < rows_.size() && rows_[old].rowid < rowid) {
                ++old;
                regrouped = true;
            }
            const bool known = old < rows_.size() && rows_[old].rowid == rowid;
            if (known && same_pack(rows_[old].pack, raw)) {
                // Nearly every row: compared where it lies, never copied.
                rows.push_back(std::move(rows_[old++]));
            } else if (known) {
                KeptRow& kept = rows_[old++];
                const bool was_owned = kept.owned;
                const std::string previous_owner(kept.owner());
                kept.set_pack(pack_row(raw));
                changed = true;
                if (kept.owned != was_owned || kept.owner() != previous_owner) regrouped = true;
                rows.push_back(std::move(kept));
            } else {
                KeptRow row;
                row.rowid = rowid;
                row.set_pack(pack_row(raw));
                rows.push_back(std::move(row));
                regrouped = true;
            }
            count(rows.back(), 1);
        }
        if (old < rows_.size()) regrouped = true;
        if (rows.capacity() - rows.size() > rows.size() / 8) rows.shrink_to_fit();
        rows_ = std::move(rows);
        note_changes(changed, regrouped);
        return true;
    }

    // The rows the hook named, each looked up by its rowid.
    bool read_changed() {
        std::ranges::sort(changed_);
        const auto [end, last] = std::ranges::unique(changed_);
        changed_.erase(end, last);
        auto stmt = select_rows("WHERE rowid = ?1");
        if (!stmt) return false;
        bool changed = false;
        bool regrouped = false;
        for (const std::int64_t rowid : changed_) {
            stmt->reset();
            if (!stmt->bind(1, rowid)) return false;
            auto found = stmt->step();
            if (!found) return false;
            auto at = std::ranges::lower_bound(rows_, rowid, {}, &KeptRow::rowid);
            const bool known = at != rows_.end() && at->rowid == rowid;
            if (!*found) {
                if (known) {
                    count(*at, -1);
                    rows_.erase(at);
                    regrouped = true;
                }
                continue;
            }
            sqlite3_stmt* raw = stmt->raw();
            if (known && same_pack(at->pack, raw)) continue;
            if (known) {
                count(*at, -1);
                const bool was_owned = at->owned;
                const std::string previous_owner(at->owner());
                at->set_pack(pack_row(raw));
                if (at->owned != was_owned || at->owner() != previous_owner) regrouped = true;
                changed = true;
                count(*at, 1);
            } else {
                KeptRow row;
                row.rowid = rowid;
                row.set_pack(pack_row(raw));
                count(row, 1);
                rows_.insert(at, std::move(row));
                regrouped = true;
            }
        }
        note_changes(changed, regrouped);
        return true;
    }

    void note_changes(bool changed, bool regrouped) {
        if (changed || regrouped) ++generation_;
        if (regrouped) order_valid_ = false;  // its indexes into rows_ no longer hold
    }

    // After a failed read: the next one reads every row.
    void forget_rows() {
        loaded_ = false;
        ++generation_;
        order_valid_ = false;
    }

    // The owner's rows in the listing's order: the last order again while no
    // row came, went or changed hands, re-sorted only when it no longer holds.
    const std::vector<std::uint32_t>& order_for(std::optional<std::string_view> owner) {
        const bool same_owner = order_owner_.has_value() == owner.has_value() && (!owner || *order_owner_ == *owner);
        if (!order_valid_ || !same_owner) {
            order_.clear();
            for (std::uint32_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].owned_by(owner)) order_.push_back(i);
            order_owner_ = owner ? std::optional<std::string>(*owner) : std::nullopt;
            order_valid_ = true;
        }
        const auto before = [&](std::uint32_t a, std::uint32_t b) { return listed_before(rows_[a], rows_[b]); };
        if (!std::ranges::is_sorted(order_, before)) std::ranges::sort(order_, before);
        return order_;
    }

    // ---- The texts -----------------------------------------------------------------

    SharedText text_for(std::optional<std::string_view> owner, JsonForm form) {
        const std::size_t f = form_index(form);
        FormText& kept = forms_[f];
        const bool same_owner =
            kept.text && kept.owner.has_value() == owner.has_value() && (!owner || *kept.owner == *owner);
        if (same_owner && kept.generation == generation_) return kept.text;
        std::optional<std::string> who = owner ? std::optional<std::string>(*owner) : std::nullopt;
        if (kept.given_up && kept.given_up->first == who && kept.given_up->second == generation_) return nullptr;
        const auto& order = order_for(owner);
        const bool done = same_owner && in_text_order(f, order) ? edit(form, order) : lay_out(form, order, same_owner);
        if (!done) {
            kept.given_up.emplace(std::move(who), generation_);
            return nullptr;
        }
        kept.given_up.reset();
        kept.owner = std::move(who);
        kept.generation = generation_;
        return kept.text;
    }

    // Whether the form's text holds the listed rows in this order.
    bool in_text_order(std::size_t f, const std::vector<std::uint32_t>& order) const {
        if (forms_[f].starts.size() != order.size() + 1) return false;
        for (std::uint32_t n = 0; n < order.size(); ++n)
            if (rows_[order[n]].at[f] != n) return false;
        return true;
    }

    // The same rows in the same order: the changed objects are written again
    // and put in place of the old ones.
    bool edit(JsonForm form, const std::vector<std::uint32_t>& order) {
        const std::size_t f = form_index(form);
        const auto bit = static_cast<std::uint8_t>(1u << f);
        FormText& kept = forms_[f];
        Pieces fresh;
        for (std::uint32_t n = 0; n < order.size(); ++n) {
            if ((rows_[order[n]].stale & bit) == 0) continue;
            if (fresh.size() == kMostEditsInPlace) return lay_out(form, order, true);
            std::string object;
            if (!rows_[order[n]].write(form, object)) return false;
            fresh.emplace_back(n, std::move(object));
        }
        std::vector<std::ptrdiff_t> grown;
        std::size_t size = kept.text->size();
        for (const auto& [n, object] : fresh) {
            grown.push_back(static_cast<std::ptrdiff_t>(object.size()) -
                            static_cast<std::ptrdiff_t>(piece(kept, n).size()));
            size = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size) + grown.back());
        }
        if (!sole_holder(kept.text) || size > kept.text->capacity()) return lay_out(form, order, true, &fresh);
        // From the back, so the places of the objects before stay as they are.
        std::string& text = *kept.text;
        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it)
            text.replace(kept.starts[it->first], piece(kept, it->first).size(), it->second);
        std::ptrdiff_t moved = 0;
        std::size_t next = 0;
        for (std::uint32_t n = 0; n < kept.starts.size(); ++n) {
            kept.starts[n] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(kept.starts[n]) + moved);
            if (next < fresh.size() && fresh[next].first == n) moved += grown[next++];
        }
        for (const auto& [n, object] : fresh) rows_[order[n]].stale &= static_cast<std::uint8_t>(~bit);
        return true;
    }

    // Room past a text's end, so an object that grows a little is still
    // changed in place.
    static std::size_t room_for_edits(std::size_t size) { return size / 256 + 4096; }

    // The text of row `n` of the form's text, without the comma or bracket after it.
    static std::string_view piece(const FormText& kept, std::uint32_t n) {
        return std::string_view(*kept.text).substr(kept.starts[n], kept.starts[n + 1] - 1 - kept.starts[n]);
    }

    // A new text of the listed rows in this order: each row's object copied
    // from the last text when `reuse` and it is unchanged there, else taken
    // from `fresh` (by place in `order`) or written from its pack.
    bool lay_out(JsonForm form, const std::vector<std::uint32_t>& order, bool reuse, Pieces* fresh = nullptr) {
        const std::size_t f = form_index(form);
        const auto bit = static_cast<std::uint8_t>(1u << f);
        FormText& kept = forms_[f];
        const bool from_old = reuse && kept.text;
        const auto reusable = [&](const KeptRow& row) {
            return from_old && row.at[f] != kNotInText && (row.stale & bit) == 0;
        };
        // The size, so the text is laid out once: the old text's objects as
        // they are; a new one the size the other form gave it (the same keys
        // and values in another order), or a guess from its pack.
        const std::size_t o = 1 - f;
        const FormText& other = forms_[o];
        std::size_t guess = 2 + order.size();
        for (const std::uint32_t i : order) {
            const KeptRow& row = rows_[i];
            if (reusable(row)) guess += piece(kept, row.at[f]).size();
            else if (other.text && row.at[o] != kNotInText && (row.stale & (1u << o)) == 0)
                guess += piece(other, row.at[o]).size();
            else guess += row.pack.size() + kKeysOverPack;
        }
        std::string out;
        out.reserve(guess + room_for_edits(guess));
        std::vector<std::size_t> starts;
        starts.reserve(order.size() + 1);
        out += '[';
        auto given = fresh != nullptr ? fresh->begin() : Pieces::iterator{};
        for (std::uint32_t n = 0; n < order.size(); ++n) {
            const KeptRow& row = rows_[order[n]];
            if (n > 0) out += ',';
            starts.push_back(out.size());
            if (fresh != nullptr && given != fresh->end() && given->first == n) {
                out += given->second;
                ++given;
            } else if (reusable(row)) {
                out += piece(kept, row.at[f]);
            } else if (!row.write(form, out)) {
                return false;
            }
        }
        out += ']';
        starts.push_back(out.size());
        // A guess far off would hold memory for nothing.
        if (out.capacity() - out.size() > room_for_edits(out.size()) + out.size() / 32) {
            std::string fitted;
            fitted.reserve(out.size() + room_for_edits(out.size()));
            fitted = out;
            out = std::move(fitted);
        }

        for (KeptRow& row : rows_) row.at[f] = kNotInText;
        for (std::uint32_t n = 0; n < order.size(); ++n) {
            KeptRow& row = rows_[order[n]];
            row.at[f] = n;
            row.stale &= static_cast<std::uint8_t>(~bit);
        }
        kept.text = std::make_shared<std::string>(std::move(out));
        kept.starts = std::move(starts);
        return true;
    }

    // ---- Lifetime --------------------------------------------------------------------

    void reset() {
        conn_.reset();
        loaded_ = false;
        rows_.clear();
        unowned_ = 0;
        unpositioned_ = 0;
        order_.clear();
        order_valid_ = false;
        order_owner_.reset();
        forms_ = {};
        pending_.clear();
        changed_.clear();
        pending_overflow_ = false;
        overflow_ = false;
    }

    // At exit, so the file's last connection still folds its log in; never
    // in a forked child, whose closing would act on the parent's files.
    void close() {
        std::lock_guard lock(mutex_);
        if (owner_pid_ != ::getpid()) return;
        closed_ = true;
        reset();
    }

    std::mutex mutex_;
    const pid_t owner_pid_ = ::getpid();
    bool closed_ = false;
    std::string path_;
    std::optional<Connection> conn_;

    // Rows the connection changed in the transaction under way, and in those
    // committed since the rows were last read; `overflow_` when they are too
    // many to name or cannot be trusted, and every row is read again.
    std::vector<std::int64_t> pending_;
    bool pending_overflow_ = false;
    std::vector<std::int64_t> changed_;
    bool overflow_ = false;

    bool loaded_ = false;
    std::int64_t data_version_ = 0;
    std::uint64_t generation_ = 0;  // moves whenever a row changes, comes or goes
    std::vector<KeptRow> rows_;     // by rowid
    std::size_t unowned_ = 0;
    std::size_t unpositioned_ = 0;
    std::optional<std::string> order_owner_;
    std::vector<std::uint32_t> order_;
    bool order_valid_ = false;
    std::array<FormText, kForms> forms_;
};

}  // namespace

SharedText kept_projects_json(std::optional<std::string_view> owner, JsonForm form) {
    return KeptListings::instance().listing(owner, form);
}

}  // namespace vo::db::projects

namespace vo::db::detail {

SqlResult<void> write_through_listing(Connection& conn, const std::function<void(Connection&)>& write) {
    // Already on the listing's connection, or holding its lock with another
    // one: written where it is.
    SqlResult<void> committed;
    if (projects::t_held != nullptr || !projects::KeptListings::instance().run_write(conn, write, committed))
        write(conn);
    return committed;
}

}  // namespace vo::db::detail
