/*
 * Builds a tar in a string through libarchive, optionally gzipped. Both public builders go through
 * write_tar, which sets format and filter, opens the archive, writes a header and any data per
 * item, and closes.
 */
#include "support/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace vo::test {

namespace {

std::string write_tar(const std::vector<TarItem>& items, bool gzipped) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzipped) archive_write_add_filter_gzip(a);
    // Keeps libarchive from padding the last block out to its full block size, so the string ends
    // where the archive does.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
            // Each block libarchive emits is appended to out; returning n reports it as fully
            // written.
            static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& it : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, it.name.c_str());
        archive_entry_set_perm(e, it.mode);
        switch (it.type) {
            case TarItem::Type::File:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size goes into the header, so it must be set before archive_write_header.
                archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
                break;
            case TarItem::Type::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
            case TarItem::Type::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, it.link.c_str());
                break;
            case TarItem::Type::Hardlink:
                // A hard link is a regular entry that names its target; it carries no size, and
                // data is written for File items alone.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, it.link.c_str());
                break;
        }
        archive_write_header(a, e);
        if (it.type == TarItem::Type::File && !it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
        archive_entry_free(e);
    }
    // Closing flushes what is still buffered into out, so it must come before the return.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace

std::string build_tar(const std::vector<TarItem>& items) { return write_tar(items, false); }

std::string build_tar_gz(const std::vector<TarItem>& items) { return write_tar(items, true); }

}  // namespace vo::test
