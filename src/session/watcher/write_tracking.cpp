/*
 * Tells a watcher whether a changed file is merely the echo of a write made by the other loop.
 * After a write, record_write or record_dir_writes stores the file's MD5 and the time under its
 * path; when an event for that path comes due, was_just_written_by_us hashes the file again and
 * compares. Both loops use the same table, so its records are touched only under its mutex.
 */
#include "session/watcher/write_tracking.hpp"

#include "foundation/io/file_read.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>

namespace vo::session::watcher {

namespace fs = std::filesystem;

std::optional<Md5> file_md5(const fs::path& path) {
    // A FIFO or a device in the workspace has no digest and is never waited
    // on; a file is digested in pieces, whatever its size.
    const auto file = foundation::open_regular_file(path, std::numeric_limits<std::size_t>::max());
    if (!file) return std::nullopt;
    const int fd = file->fd.get();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    Md5 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
    return out;
}

void record_write(RecentWrites& table, const fs::path& path, Clock::time_point now) {
    // Hashed before the lock is taken, so a large file does not hold up the other loop. A file
    // without a digest adds no record.
    const auto digest = file_md5(path);
    if (!digest) return;
    std::lock_guard lock(table.mutex);
    table.records.insert_or_assign(path, RecentWrites::Record{*digest, now});
}

void record_dir_writes(RecentWrites& table, const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        // Links are not followed: neither a linked file nor a linked folder is recorded.
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_regular_file(status)) record_write(table, it->path());
        else if (fs::is_directory(status)) record_dir_writes(table, it->path());
    }
}

bool was_just_written_by_us(RecentWrites& table, const fs::path& path, Clock::time_point now) {
    const auto digest = file_md5(path);
    if (!digest) return false;
    std::lock_guard lock(table.mutex);
    if (table.records.empty()) return false;
    std::erase_if(table.records, [&](const auto& entry) {
        // The other thread can record a write after `now` was taken; such a later stamp counts as
        // age zero.
        const auto age = now > entry.second.at ? now - entry.second.at : Clock::duration::zero();
        return age > kEchoWindow;
    });
    const auto it = table.records.find(path);
    if (it == table.records.end()) return false;
    // The path alone is not enough: an edit made soon after the recorded write changes the digest
    // and is synced as usual. The record stays, so further events of the same write are recognised
    // too.
    return it->second.digest == *digest;
}

}  // namespace vo::session::watcher
