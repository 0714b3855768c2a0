#pragma once
// The bytes of a gzip file inflated on a thread of its own, ahead of the
// reader, into a few reused blocks handed out in stream order. Members
// follow one another as one stream, and every member's CRC-32 and length are
// checked.
//
//   GzipBlocks blocks(std::move(fd));
//   while (auto block = blocks.next()) {      // a failure: the text of what is wrong
//       if (!*block) break;                   // the end of the last member
//       use((*block)->data(), (*block)->size);
//   }
//
// A block goes back to the pool when its last holder lets go, so a reader
// may keep parts of the stream (a file still being written) without a copy;
// the inflating waits while every block is held.

#include "foundation/io/unique_fd.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace quarn::core::archive {

class GzipBlocks {
public:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        [[nodiscard]] const char* data() const { return bytes.get(); }
    };
    using Ref = std::shared_ptr<const Block>;

    // Bytes a block holds, and how many blocks there are at most.
    static constexpr std::size_t kBlockSize = 256 * 1024;
    static constexpr std::size_t kMaxBlocks = 64;

    // Starts inflating the file at once, from its first byte; `file` is read
    // by position, so its offset is neither used nor moved.
    explicit GzipBlocks(vo::foundation::UniqueFd file);
    ~GzipBlocks();  // stops the inflating; blocks still held stay valid
    GzipBlocks(const GzipBlocks&) = delete;
    GzipBlocks& operator=(const GzipBlocks&) = delete;

    // The next block, or null after the last one. A corrupt or truncated
    // stream, or a failed read, is reported once every block before it has
    // been handed out.
    [[nodiscard]] std::expected<Ref, std::string> next();

private:
    struct Shared;
    static void inflate(const std::shared_ptr<Shared>& shared, vo::foundation::UniqueFd file);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace quarn::core::archive
