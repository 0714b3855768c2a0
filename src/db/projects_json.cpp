#include "db/projects_json.hpp"

#include "db/project_row_json.hpp"
#include "db/projects.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vo::db::projects {
namespace {

using detail::Cell;
using detail::Cells;
using detail::kColumnCount;
using detail::read_cells;
using detail::write_row_json;

// Rows copied out of the engine, for writing on another thread.
class Batch {
public:
    static constexpr std::size_t kRows = 256;
    static constexpr std::size_t kColumns = std::tuple_size_v<Cells>;

    Batch() : kept_(kRows * kColumns) { bytes_.reserve(kRows * 512); }

    // Copies the current row in.
    void add(sqlite3_stmt* stmt) {
        Cells cells;
        read_cells(stmt, cells);
        std::size_t size = 0;
        for (const Cell& cell : cells) size += cell.text.size();
        const std::size_t at = bytes_.size();
        bytes_.resize_and_overwrite(at + size, [&](char* data, std::size_t) {
            std::size_t offset = at;
            Kept* kept = &kept_[rows_ * kColumns];
            for (const Cell& cell : cells) {
                *kept++ = {cell.type, offset, cell.text.size(), cell.integer};
                // A cell that is not text has no bytes, and no pointer to copy from.
                if (!cell.text.empty()) std::memcpy(data + offset, cell.text.data(), cell.text.size());
                offset += cell.text.size();
            }
            return at + size;
        });
        ++rows_;
    }
    [[nodiscard]] std::size_t rows() const { return rows_; }
    [[nodiscard]] bool full() const { return rows_ == kRows; }

    // Row `i`'s cells, valid while the batch lives unchanged.
    void row(std::size_t i, Cells& cells) const {
        const Kept* kept = &kept_[i * kColumns];
        for (Cell& cell : cells) {
            cell = {kept->type, std::string_view(bytes_.data() + kept->offset, kept->size), kept->integer};
            ++kept;
        }
    }

private:
    struct Kept {
        int type = SQLITE_NULL;
        std::size_t offset = 0;
        std::size_t size = 0;
        std::int64_t integer = 0;
    };
    std::vector<Kept> kept_;
    std::size_t rows_ = 0;
    std::string bytes_;
};

// Batches from the reading thread to the writing one, a few at a time.
class BatchQueue {
public:
    // False once the writer has given up.
    bool push(Batch batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kDepth || abandoned_; });
        if (abandoned_) return false;
        queue_.push_back(std::move(batch));
        changed_.notify_all();
        return true;
    }
    // None once the reader has finished and every batch is taken.
    std::optional<Batch> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return batch;
    }
    void close() { set(closed_); }
    void abandon() { set(abandoned_); }

private:
    static constexpr std::size_t kDepth = 4;

    void set(bool& flag) {
        std::lock_guard lock(mutex_);
        flag = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    bool closed_ = false;
    bool abandoned_ = false;
};

// The rows left in `stmt` after the first ones, stepped here and written on a
// thread beside: the engine's reading and the writing take about the same time.
bool write_rest_beside(Statement& stmt, JsonForm form, std::string& out) {
    BatchQueue queue;
    bool written = true;
    std::jthread writing;
    try {
        writing = std::jthread([&] {
            try {
                Cells cells;
                while (auto batch = queue.pop()) {
                    for (std::size_t i = 0; i < batch->rows(); ++i) {
                        batch->row(i, cells);
                        out += ',';
                        if (!write_row_json(form, cells, out)) {
                            written = false;
                            queue.abandon();
                            return;
                        }
                    }
                }
            } catch (const std::exception&) {
                written = false;
                queue.abandon();
            }
        });
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the full path lists alone
    }
    // However the reading ends, the writer hears of it before the join.
    struct Closing {
        BatchQueue& queue;
        ~Closing() { queue.close(); }
    } closing{queue};
    bool read = true;
    Batch batch;
    for (;;) {
        auto row = stmt.step();
        if (!row) {
            read = false;
            break;
        }
        if (!*row) break;
        batch.add(stmt.raw());
        if (batch.full()) {
            if (!queue.push(std::exchange(batch, Batch{}))) break;
        }
    }
    if (read && batch.rows() > 0) queue.push(std::move(batch));
    queue.close();
    writing.join();
    return read && written;
}

// Lists shorter than this are written on the calling thread alone.
constexpr std::size_t kRowsBeforeHandOff = 512;

}  // namespace

std::optional<std::string> write_projects_json(Connection& conn, std::optional<std::string_view> owner, JsonForm form) {
    auto stmt = select_projects(conn, owner);
    if (!stmt) return std::nullopt;
    if (stmt->column_count() != kColumnCount) return std::nullopt;
    std::string out;
    out.reserve(std::size_t{64} << 10);
    out += '[';
    Cells cells;
    for (std::size_t written = 0;; ++written) {
        if (written == kRowsBeforeHandOff) {
            if (!write_rest_beside(*stmt, form, out)) return std::nullopt;
            break;
        }
        auto row = stmt->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        read_cells(stmt->raw(), cells);
        if (written > 0) out += ',';
        if (!write_row_json(form, cells, out)) return std::nullopt;
    }
    out += ']';
    return out;
}

}  // namespace vo::db::projects
