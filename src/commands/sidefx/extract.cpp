#include "commands/sidefx/extract.hpp"

#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/archive_extract.hpp"
#include "quarn/core/archive/extract_files.hpp"
#include "quarn/core/archive/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <cstring>

namespace vo::commands::sidefx {

namespace fs = std::filesystem;
using model::ErrorCode;

namespace {

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }
std::string shown(const fs::path& p) { return foundation::utf8::from_lossy(p.native()); }

AppError create_error(const fs::path& p, const std::string& cause) {
    return AppError(ErrorCode::FilesystemError, "Failed to create " + shown(p) + ": " + cause);
}

}  // namespace

std::expected<std::size_t, AppError> extract_zip_into(const fs::path& zip, const fs::path& dest) {
    {
        // Without blocking: a FIFO at the name opens at once, and the archive
        // reader then refuses it as no regular file.
        const int probe = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe < 0)
            return std::unexpected(
                AppError(ErrorCode::FilesystemError, "Failed to open symbols archive: " + os_error(errno)));
        ::close(probe);
    }
    auto archive = quarn::core::zip::ZipArchive::open(zip);
    if (!archive) {
        const auto& e = archive.error();
        if (e.io)
            return std::unexpected(AppError(
                ErrorCode::FilesystemError,
                "Failed to open symbols archive: " +
                    (e.code.category() == std::generic_category() ? os_error(e.code.value()) : e.code.message())));
        return std::unexpected(AppError(ErrorCode::InternalError, "Failed to read symbols archive: " + e.message));
    }
    // Folders are made and opened one component at a time from the
    // installation's descriptor: a link in it, planted or swapped in while
    // the files are written, fails the entry instead of leading out of it.
    // The installation itself is the caller's, made when the first entry
    // needs it.
    std::optional<quarn::core::archive::DirTree> tree;
    auto open_tree = [&]() -> std::optional<AppError> {
        if (tree) return std::nullopt;
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return create_error(dest, os_error(ec.value()));
        auto opened = quarn::core::archive::DirTree::open(dest);
        if (!opened) return create_error(dest, opened.error().text);
        tree = std::move(*opened);
        return std::nullopt;
    };
    std::size_t count = 0;
    std::array<char, 8192> buffer{};
    const auto& entries = archive->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto reader = archive->open_entry(i);
        if (!reader)
            return std::unexpected(AppError(ErrorCode::InternalError,
                                            fmt::format("Failed to read archive entry {}: {}", i, reader.error())));
        const std::string& name = entries[i].name;
        const auto relative = quarn::core::archive::enclosed_zip_name(name);
        // A name that would leave the destination is skipped, not an error.
        if (!relative || relative->empty()) continue;
        const fs::path target = dest / *relative;
        if (auto failed = open_tree()) return std::unexpected(std::move(*failed));
        if (name.ends_with('/') || name.ends_with('\\')) {
            if (auto made = tree->ensure(*relative); !made)
                return std::unexpected(create_error(target, made.error().text));
            continue;
        }
        const auto slash = relative->rfind('/');
        const std::string_view parent_rel =
            slash == std::string::npos ? std::string_view() : std::string_view(*relative).substr(0, slash);
        auto dir = tree->ensure(parent_rel);
        if (!dir) return std::unexpected(create_error(target.parent_path(), dir.error().text));
        // Always a new file: an entry already there (a link, or a hard link
        // to a file elsewhere) is removed, so the write never goes through it.
        auto out = quarn::core::archive::OutFile::create_in(**dir, relative->substr(slash + 1), target);
        if (!out) return std::unexpected(create_error(target, out.error().text));
        auto write_error = [&](const std::string& cause) {
            return AppError(ErrorCode::FilesystemError, "Failed to write " + shown(target) + ": " + cause);
        };
        for (;;) {
            auto n = (*reader)->read(std::span<char>(buffer.data(), buffer.size()));
            if (!n) return std::unexpected(write_error(n.error()));
            if (*n == 0) break;
            if (auto ok = out->write_at(buffer.data(), *n, std::nullopt); !ok)
                return std::unexpected(write_error(ok.error().text));
        }
        if (auto ok = out->close(); !ok) return std::unexpected(write_error(ok.error().text));
        ++count;
    }
    return count;
}

}  // namespace vo::commands::sidefx
