#pragma once
// A thin RAII layer over the SQLite C API. Failures are values that keep the
// engine's extended result code, so callers can tell a refused open or a
// locked file from a damaged one, and tell a failed prepare, bind, step or
// column read apart by where they happen.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vo::db {

struct SqlError {
    enum class Kind {
        Sqlite,             // the engine reported a result code
        NoRows,             // a query that must return a row returned none
        InvalidColumnType,  // a column held a value of another storage class
        OutOfRange,         // an integer column does not fit the requested type
        Conversion,         // the value was read but could not be converted
    };

    Kind kind = Kind::Sqlite;
    int code = 1;     // extended result code (SQLITE_ERROR when not from the engine)
    int column = -1;  // column index for the read errors
    std::string message;

    // The primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...).
    [[nodiscard]] int primary_code() const { return code & 0xff; }
    // The text that fills the last placeholder of the callers' messages.
    [[nodiscard]] std::string text() const;

    static SqlError no_rows();
    static SqlError conversion(int column, std::string message);
};

template <typename T>
using SqlResult = std::expected<T, SqlError>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

// One column value of any storage class, as the engine returns it.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
    SqlResult<void> bind(int index, std::nullptr_t);
    SqlResult<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    SqlResult<void> bind(int index, std::int64_t value);
    SqlResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    SqlResult<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    SqlResult<void> bind(int index, double value);
    SqlResult<void> bind(int index, std::string_view value);
    SqlResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    SqlResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    template <typename T>
    SqlResult<void> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds the arguments to ?1, ?2, ... in order; stops at the first failure.
    template <typename... Args>
    SqlResult<void> bind_all(const Args&... args) {
        SqlResult<void> result;
        int index = 0;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Advances to the next row: true when a row is available, false when done.
    SqlResult<bool> step();
    // Steps until done; returns the number of rows the statement changed.
    SqlResult<std::int64_t> run();
    // Rewinds the statement and clears its bindings.
    void reset();

    [[nodiscard]] int column_count() const;
    [[nodiscard]] std::string column_name(int index) const;
    [[nodiscard]] ColumnType column_type(int index) const;

    // Strict readers of the current row: a NULL or a value of another storage
    // class is an InvalidColumnType error, never a silent default.
    [[nodiscard]] SqlResult<std::string> text(int index) const;
    [[nodiscard]] SqlResult<std::optional<std::string>> optional_text(int index) const;
    [[nodiscard]] SqlResult<std::int64_t> int64(int index) const;
    [[nodiscard]] SqlResult<std::optional<std::int64_t>> optional_int64(int index) const;
    [[nodiscard]] SqlResult<std::int32_t> int32(int index) const;
    [[nodiscard]] SqlResult<std::optional<std::int32_t>> optional_int32(int index) const;
    // An INTEGER column, nonzero being true.
    [[nodiscard]] SqlResult<bool> boolean(int index) const;
    // Whatever the column holds, in its own storage class.
    [[nodiscard]] SqlValue value(int index) const;

    [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    [[nodiscard]] SqlError engine_error(int rc) const;
    [[nodiscard]] SqlError type_error(int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Transaction;

class Connection {
public:
    // Opens read-write, creating the file when missing, with URI file names
    // and without a per-connection mutex (one thread at a time).
    static SqlResult<Connection> open(const std::filesystem::path& path);
    // A connection over a handle that an earlier connection handed to its
    // recycler.
    static Connection adopt(sqlite3* db) { return Connection(db); }

    // When dropped, the handle goes to `recycle` instead of being closed; the
    // recycler then owns it and decides whether it is closed or used again.
    using Recycle = std::function<void(sqlite3*)>;
    void recycle_with(Recycle recycle) { recycle_ = std::move(recycle); }

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a batch of statements separated by semicolons, each in turn.
    SqlResult<void> execute_batch(std::string_view sql);
    SqlResult<Statement> prepare(std::string_view sql);

    // Prepares, binds and runs one statement; returns the rows changed.
    template <typename... Args>
    SqlResult<std::int64_t> execute(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
        return stmt->run();
    }

    // Runs a query and maps its first row; no row is a NoRows error.
    template <typename F, typename... Args>
    auto query_row(std::string_view sql, F&& map, const Args&... args)
        -> SqlResult<typename std::invoke_result_t<F, const Statement&>::value_type> {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(SqlError::no_rows());
        return map(std::as_const(*stmt));
    }

    enum class Begin { Deferred, Immediate };
    // Starts a transaction that rolls back unless committed. Inside one
    // already open on this connection it is a savepoint of that one: its
    // commit leaves the changes to the outer transaction, its rollback undoes
    // only its own.
    SqlResult<Transaction> transaction(Begin begin = Begin::Immediate);

    SqlResult<void> set_busy_timeout(int milliseconds);
    // Closing then neither checkpoints nor removes the "-wal" and "-shm"
    // files, so a file that turns out to be damaged keeps its whole family.
    SqlResult<void> keep_wal_on_close();
    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    [[nodiscard]] SqlError last_error(int rc) const;
    void drop();

    sqlite3* db_ = nullptr;
    Recycle recycle_;
};

// True when the file `db` reads is no longer the one at its path (moved
// aside, replaced or deleted), or the engine cannot tell.
[[nodiscard]] bool file_has_moved(sqlite3* db);

class Transaction {
public:
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    SqlResult<void> commit();
    // Rolls back now; also what the destructor does when not committed.
    void rollback();

private:
    friend class Connection;
    Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
    Connection* conn_;
    bool nested_;
};

}  // namespace vo::db
