/*
 * Wraps SQLite handles so that their release follows C++ scope and their failures come back as
 * SqlError values. A Connection compiles SQL into a Statement, which is bound, stepped and then
 * read column by column while a row is current. A Transaction points back at its Connection and
 * undoes its work unless committed. Result codes pass through one helper that pairs them with the
 * connection's message, so an error has to be built before another call on the same connection
 * replaces that message.
 */
#include "db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace vo::db {
namespace {

// Names the storage class for the messages of type_error; SQLITE_NULL takes the default branch.
std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// The connection's last error describes the failed call when its code matches
// the one just returned; otherwise only the code's generic text is known.
SqlError last_engine_error(sqlite3* db, int rc) {
    // The code returned may be primary while the connection holds the extended one, so just the
    // low bytes are compared. With rc 5 (SQLITE_BUSY) and last 261 (SQLITE_BUSY_RECOVERY), 261 &
    // 0xff is 5: they match, and the more precise 261 is kept with its message.
    const int last = db ? sqlite3_extended_errcode(db) : rc;
    if (db && (last & 0xff) == (rc & 0xff)) return SqlError{SqlError::Kind::Sqlite, last, -1, sqlite3_errmsg(db)};
    return SqlError{SqlError::Kind::Sqlite, rc, -1, sqlite3_errstr(rc)};
}

}  // namespace

std::string SqlError::text() const {
    switch (kind) {
        case Kind::Sqlite: return message;
        case Kind::NoRows: return "Query returned no rows";
        case Kind::InvalidColumnType:
        case Kind::OutOfRange: return message;
        case Kind::Conversion: return fmt::format("Conversion error at column {}: {}", column, message);
    }
    // Reached just for a kind outside the enumerators, so that each path returns a value.
    return message;
}

// The code is a plain SQLITE_ERROR here, so callers recognise a missing row by its kind, not by
// its code.
SqlError SqlError::no_rows() { return SqlError{Kind::NoRows, SQLITE_ERROR, -1, {}}; }

SqlError SqlError::conversion(int column, std::string message) {
    return SqlError{Kind::Conversion, SQLITE_ERROR, column, std::move(message)};
}

// ---- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held so far is finalized before the other's handle is taken, or it would leak. The
// self-check matters because a self-move would otherwise finalize the handle and then go on using
// it.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// A moved-from statement holds null, which sqlite3_finalize accepts as a no-op. The connection
// handle is borrowed and not closed here.
Statement::~Statement() { sqlite3_finalize(stmt_); }

SqlError Statement::engine_error(int rc) const { return last_engine_error(db_, rc); }

// Must run before the column is fetched in another form, since SQLite leaves the reported type
// undefined after a conversion.
SqlError Statement::type_error(int index) const {
    return SqlError{SqlError::Kind::InvalidColumnType, SQLITE_MISMATCH, index,
                    fmt::format("Invalid column type {} at index: {}, name: {}",
                                type_name(sqlite3_column_type(stmt_, index)), index, column_name(index))};
}

SqlResult<void> Statement::bind(int index, std::nullptr_t) {
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return std::unexpected(engine_error(rc));
    return {};
}

SqlResult<void> Statement::bind(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return std::unexpected(engine_error(rc));
    return {};
}

SqlResult<void> Statement::bind(int index, double value) {
    if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) return std::unexpected(engine_error(rc));
    return {};
}

SqlResult<void> Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes the engine copy the text during the call, so the view may die before
    // step(). The explicit length means no terminator is needed.
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(engine_error(rc));
    return {};
}

SqlResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(engine_error(rc));
}

// Rows the statement yields are discarded. The count comes from the connection and belongs to its
// latest INSERT, UPDATE or DELETE, so it has meaning only after such a statement.
SqlResult<std::int64_t> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
    // The return code is ignored because it merely repeats the failure of the last step. A
    // statement that has been stepped must be reset before SQLite accepts new bindings; parameters
    // left unbound afterwards read as NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    // SQLite may return null here, and a std::string must not be built from a null pointer.
    return name ? name : "";
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

SqlResult<std::string> Statement::text(int index) const {
    // SQLite leaves the result for an index outside the row undefined, so the bounds are checked
    // before any column call.
    if (index < 0 || index >= column_count()) {
        return std::unexpected(SqlError{SqlError::Kind::InvalidColumnType, SQLITE_RANGE, index,
                                        fmt::format("Invalid column index: {}", index)});
    }
    // Without this check the engine would convert silently: an INTEGER 7 would come back as the
    // text "7".
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index));
    // The text is fetched before its size, so that the byte count describes the UTF-8 form just
    // produced. Building from pointer and size keeps embedded NULs.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(data ? data : "", static_cast<std::size_t>(size));
}

SqlResult<std::optional<std::string>> Statement::optional_text(int index) const {
    // A bad index skips this branch and falls through to text(), which reports it; the same
    // pattern serves the other optional readers.
    if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::optional<std::string>{};
    }
    auto value = text(index);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
}

SqlResult<std::int64_t> Statement::int64(int index) const {
    if (index < 0 || index >= column_count()) {
        return std::unexpected(SqlError{SqlError::Kind::InvalidColumnType, SQLITE_RANGE, index,
                                        fmt::format("Invalid column index: {}", index)});
    }
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_error(index));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<std::optional<std::int64_t>> Statement::optional_int64(int index) const {
    if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::optional<std::int64_t>{};
    }
    auto value = int64(index);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::int64_t>(*value);
}

SqlResult<std::int32_t> Statement::int32(int index) const {
    auto wide = int64(index);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // Compared at 64 bits before narrowing: 2147483647 passes, while 2147483648 is an OutOfRange
    // error instead of wrapping to a negative number.
    if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(SqlError{SqlError::Kind::OutOfRange, SQLITE_RANGE, index,
                                        fmt::format("Integer {} out of range at index {}", *wide, index)});
    }
    return static_cast<std::int32_t>(*wide);
}

SqlResult<std::optional<std::int32_t>> Statement::optional_int32(int index) const {
    if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::optional<std::int32_t>{};
    }
    auto value = int32(index);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::int32_t>(*value);
}

SqlResult<bool> Statement::boolean(int index) const {
    auto value = int64(index);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

// Has no error path, so the index must be valid and a row current.
SqlValue Statement::value(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
        case SQLITE_TEXT: {
            const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
            return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
            int size = sqlite3_column_bytes(stmt_, index);
            // A zero-length blob comes back as a null pointer with size 0, which gives an empty
            // vector.
            return std::vector<std::uint8_t>(data, data + size);
        }
        default: return nullptr;
    }
}

// ---- Connection --------------------------------------------------------------

SqlResult<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite usually hands out a handle even when opening fails. The message lives in that handle,
    // so it is copied into the error first and the handle closed after.
    if (rc != SQLITE_OK) {
        SqlError error{SqlError::Kind::Sqlite, db ? sqlite3_extended_errcode(db) : rc, -1,
                       db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    // From here on, calls return extended codes directly; primary_code() strips them back.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// The recycler is exchanged for null because a moved-from std::function has an unspecified state,
// and drop() tests it.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), recycle_(std::exchange(other.recycle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        drop();
        db_ = std::exchange(other.db_, nullptr);
        recycle_ = std::exchange(other.recycle_, nullptr);
    }
    return *this;
}

Connection::~Connection() { drop(); }

// Both members are cleared before the handle is passed on, so a second drop() does nothing and the
// handle has a single owner.
void Connection::drop() {
    sqlite3* db = std::exchange(db_, nullptr);
    if (db == nullptr) return;
    if (recycle_) {
        auto recycle = std::exchange(recycle_, nullptr);
        recycle(db);
        return;
    }
    // The v2 close waits for statements still alive to be finalized, where plain sqlite3_close
    // would refuse and leave the handle open.
    sqlite3_close_v2(db);
}

SqlError Connection::last_error(int rc) const { return last_engine_error(db_, rc); }

// Each statement is compiled after the previous one has run, so it may use a table created just
// before it. The first failure ends the batch; earlier statements stay applied unless a
// surrounding transaction undoes them.
SqlResult<void> Connection::execute_batch(std::string_view sql) {
    // Statement by statement rather than sqlite3_exec, so text holding NULs or
    // lacking a terminator is never read past its end.
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
        if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
        if (!raw) break;  // only whitespace or comments were left
        // Takes ownership at once, so the handle is finalized on the error return as well as
        // before the next round.
        Statement stmt(db_, raw);
        if (auto done = stmt.run(); !done) return std::unexpected(std::move(done.error()));
        tail = next;
    }
    return {};
}

// Compiles just the first statement in the text; anything after it is ignored.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(last_error(rc));
    }
    // Text holding nothing but blanks or comments compiles successfully to a null handle, which
    // would make a Statement that cannot run.
    if (!raw) return std::unexpected(SqlError{SqlError::Kind::Sqlite, SQLITE_MISUSE, -1, "empty statement"});
    return Statement(db_, raw);
}

SqlResult<Transaction> Connection::transaction(Begin begin) {
    // Autocommit is off exactly while a transaction is open. The begin mode then has no effect,
    // since a savepoint joins the outer lock.
    const bool nested = sqlite3_get_autocommit(db_) == 0;
    // Deeper levels reuse the same savepoint name; SQLite resolves it to the innermost match, so
    // transactions must end in reverse order of their start. BEGIN IMMEDIATE takes the write lock
    // now, so a busy database is reported here and not at the first write.
    auto started = execute_batch(nested                      ? "SAVEPOINT vo_nested"
                                 : begin == Begin::Immediate ? "BEGIN IMMEDIATE"
                                                             : "BEGIN DEFERRED");
    if (!started) return std::unexpected(std::move(started.error()));
    // Keeps a pointer to this connection, which must therefore not be moved or destroyed while the
    // transaction lives.
    return Transaction(this, nested);
}

SqlResult<void> Connection::set_busy_timeout(int milliseconds) {
    if (int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

SqlResult<void> Connection::keep_wal_on_close() {
    int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool file_has_moved(sqlite3* db) {
    // Starts as moved, and a failed query also counts as moved, so uncertainty gives true.
    int moved = 1;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

// ---- Transaction -------------------------------------------------------------

Transaction::~Transaction() { rollback(); }

SqlResult<void> Transaction::commit() {
    // Already finished, by commit or by rollback: there is nothing to run, and the call succeeds.
    if (!conn_) return {};
    auto done = conn_->execute_batch(nested_ ? "RELEASE vo_nested" : "COMMIT");
    if (!done) {
        // A failed COMMIT may leave the transaction open; never leave it so.
        rollback();
        return done;
    }
    // Disarms the destructor, which would otherwise roll back.
    conn_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (!conn_) return;
    // After some failures, such as a full disk, SQLite has already rolled back by itself and a
    // second ROLLBACK would be an error. ROLLBACK TO undoes the changes but leaves the savepoint
    // on the stack, hence the RELEASE after it.
    if (!sqlite3_get_autocommit(conn_->raw()))
        (void)conn_->execute_batch(nested_ ? "ROLLBACK TO vo_nested; RELEASE vo_nested" : "ROLLBACK");
    conn_ = nullptr;
}

}  // namespace vo::db
