#include "commands/sidefx/extract.hpp"

#include "foundation/io/write_all.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/archive_extract.hpp"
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
        const int probe = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe < 0)
            return std::unexpected(
                AppError(ErrorCode::FilesystemError, "Failed to open symbols archive: " + os_error(errno)));
        ::close(probe);
    }
    auto archive = quarn::core::zip::ZipArchive::open(zip);
    if (!archive) {
        const auto& e = archive.error();
        if (e.io)
            return std::unexpected(
                AppError(ErrorCode::FilesystemError, "Failed to open symbols archive: " + os_error(e.code.value())));
        return std::unexpected(AppError(ErrorCode::InternalError, "Failed to read symbols archive: " + e.message));
    }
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
        std::error_code ec;
        if (name.ends_with('/') || name.ends_with('\\')) {
            fs::create_directories(target, ec);
            if (ec) return std::unexpected(create_error(target, os_error(ec.value())));
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(create_error(target.parent_path(), os_error(ec.value())));
        // Always a new file: an entry already there (a link, or a hard link
        // to a file elsewhere) is removed, so the write never goes through it.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(create_error(target, os_error(errno)));
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return std::unexpected(create_error(target, os_error(errno)));
        for (;;) {
            auto n = (*reader)->read(std::span<char>(buffer.data(), buffer.size()));
            if (!n) {
                ::close(fd);
                return std::unexpected(
                    AppError(ErrorCode::FilesystemError, "Failed to write " + shown(target) + ": " + n.error()));
            }
            if (*n == 0) break;
            if (!foundation::write_all(fd, std::string_view(buffer.data(), *n))) {
                const int error = errno;
                ::close(fd);
                return std::unexpected(
                    AppError(ErrorCode::FilesystemError, "Failed to write " + shown(target) + ": " + os_error(error)));
            }
        }
        if (::close(fd) != 0)
            return std::unexpected(
                AppError(ErrorCode::FilesystemError, "Failed to write " + shown(target) + ": " + os_error(errno)));
        ++count;
    }
    return count;
}

}  // namespace vo::commands::sidefx
