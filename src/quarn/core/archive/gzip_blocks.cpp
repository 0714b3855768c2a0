#include "quarn/core/archive/gzip_blocks.hpp"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace quarn::core::archive {
using vo::foundation::UniqueFd;

namespace {

// Compressed bytes read at a time.
constexpr std::size_t kInputSize = 256 * 1024;

std::string inflate_message(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK: return "invalid deflate block in gzip stream";
        case ISAL_INVALID_SYMBOL: return "invalid deflate code in gzip stream";
        case ISAL_INVALID_LOOKBACK: return "invalid deflate distance in gzip stream";
        case ISAL_INVALID_WRAPPER: return "invalid gzip header";
        case ISAL_UNSUPPORTED_METHOD: return "unsupported gzip compression method";
        case ISAL_INCORRECT_CHECKSUM: return "gzip stream does not match its CRC-32 or length";
        default: return fmt::format("gzip stream cannot be inflated (error {})", code);
    }
}

}  // namespace

struct GzipBlocks::Shared {
    std::mutex mutex;
    std::condition_variable filled;  // a block is ready, or the stream ended
    std::condition_variable freed;   // a block came back, or the reader left
    std::vector<std::unique_ptr<Block>> owned;
    std::vector<Block*> free;
    std::deque<Block*> ready;
    bool ended = false;
    std::optional<std::string> error;
    bool reader_gone = false;

    // A block to fill: a free one, a new one while there are fewer than the
    // most, else the next one given back. None once the reader is gone.
    Block* take() {
        std::unique_lock lock(mutex);
        while (true) {
            if (reader_gone) return nullptr;
            if (!free.empty()) {
                Block* block = free.back();
                free.pop_back();
                return block;
            }
            if (owned.size() < kMaxBlocks) {
                // Allocated as needed: a small archive touches little memory.
                auto block = std::make_unique<Block>();
                block->bytes = std::make_unique_for_overwrite<char[]>(kBlockSize);
                owned.push_back(std::move(block));
                return owned.back().get();
            }
            freed.wait(lock);
        }
    }

    void give_back(Block* block) {
        {
            const std::lock_guard lock(mutex);
            block->size = 0;
            free.push_back(block);
        }
        freed.notify_one();
    }

    void push(Block* block) {
        {
            const std::lock_guard lock(mutex);
            ready.push_back(block);
        }
        filled.notify_one();
    }

    void finish(std::optional<std::string> failure) {
        {
            const std::lock_guard lock(mutex);
            ended = true;
            error = std::move(failure);
        }
        filled.notify_all();
    }
};

GzipBlocks::GzipBlocks(UniqueFd file) : shared_(std::make_shared<Shared>()) {
    try {
        thread_ = std::thread([shared = shared_, fd = std::move(file)]() mutable { inflate(shared, std::move(fd)); });
    } catch (const std::system_error& e) {
        shared_->finish(fmt::format("cannot start inflating: {}", e.what()));
    }
}

GzipBlocks::~GzipBlocks() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->reader_gone = true;
    }
    shared_->freed.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::expected<GzipBlocks::Ref, std::string> GzipBlocks::next() {
    std::unique_lock lock(shared_->mutex);
    shared_->filled.wait(lock, [this] { return !shared_->ready.empty() || shared_->ended; });
    if (!shared_->ready.empty()) {
        Block* block = shared_->ready.front();
        shared_->ready.pop_front();
        lock.unlock();
        return Ref(block, [shared = shared_, block](const Block*) { shared->give_back(block); });
    }
    if (shared_->error) return std::unexpected(*shared_->error);
    return Ref();
}

void GzipBlocks::inflate(const std::shared_ptr<Shared>& shared, UniqueFd file) {
    std::vector<std::uint8_t> input(kInputSize);
    // Large (tens of kilobytes of tables): kept off the thread's stack.
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP;
    bool at_end = false;
    // By position from the first byte: the descriptor may be shared with
    // readers of the same open file (the checksum, the format sniff).
    off_t offset = 0;
    // Reads more after the bytes not yet inflated; false once it failed.
    auto refill = [&]() -> bool {
        const std::size_t kept = state->avail_in;
        if (kept > 0 && state->next_in != input.data()) std::memmove(input.data(), state->next_in, kept);
        ssize_t n = 0;
        do {
            n = ::pread(file.get(), input.data() + kept, input.size() - kept, offset);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            shared->finish(std::error_code(errno, std::generic_category()).message());
            return false;
        }
        at_end = n == 0;
        offset += n;
        state->next_in = input.data();
        state->avail_in = static_cast<std::uint32_t>(kept + static_cast<std::size_t>(n));
        return true;
    };

    Block* out = shared->take();
    while (out != nullptr) {
        if (state->avail_in == 0 && !at_end && !refill()) return;
        const std::uint32_t in_before = state->avail_in;
        const std::size_t room = kBlockSize - out->size;
        state->next_out = reinterpret_cast<std::uint8_t*>(out->bytes.get() + out->size);
        state->avail_out = static_cast<std::uint32_t>(room);
        const int rc = isal_inflate(state.get());
        const std::size_t produced = room - state->avail_out;
        out->size += produced;
        if (rc != ISAL_DECOMP_OK) {
            // What came before the damage is handed out first, so the reader
            // meets the failure where it lies in the stream.
            if (out->size > 0) shared->push(out);
            return shared->finish(inflate_message(rc));
        }
        if (state->block_state == ISAL_BLOCK_FINISH) {
            // One member has ended (its CRC-32 and length checked); another
            // may follow, as concatenated gzip files make.
            if (state->avail_in < 2 && !at_end && !refill()) return;
            if (state->avail_in >= 2 && state->next_in[0] == 0x1F && state->next_in[1] == 0x8B) {
                std::uint8_t* next_in = state->next_in;
                const std::uint32_t avail_in = state->avail_in;
                isal_inflate_reset(state.get());
                state->crc_flag = ISAL_GZIP;
                state->next_in = next_in;
                state->avail_in = avail_in;
                continue;
            }
            // What follows the last member (padding, say) is not inflated.
            if (out->size > 0) {
                shared->push(out);
            } else {
                shared->give_back(out);
            }
            return shared->finish(std::nullopt);
        }
        if (at_end && state->avail_in == 0 && produced == 0 && in_before == 0) {
            if (out->size > 0) shared->push(out);
            return shared->finish("truncated gzip input");
        }
        if (out->size == kBlockSize) {
            shared->push(out);
            out = shared->take();
        }
    }
}

}  // namespace quarn::core::archive
