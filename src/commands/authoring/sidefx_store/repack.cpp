/*
 * Reads the package file and readme out of a zip held in memory, and builds a second zip in the
 * layout the store expects. read_archive_metadata supplies the JSON, and repack_for_hpackage takes
 * the text that is to replace it, so changes to the JSON belong between the two calls. Both open
 * the archive anew and share no state. Any failure ends the work with an error and no partial
 * archive, except that an unreadable readme counts as missing.
 */
#include "commands/authoring/sidefx_store/repack.hpp"

#include "foundation/json/json_reader.hpp"
#include "foundation/text/utf8.hpp"
#include "quarn/core/archive/zip_reader.hpp"
#include "quarn/core/pack/zip_writer.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <ctime>
#include <set>
#include <span>

namespace vo::commands::authoring::sidefx_store {

namespace {

using model::AppError;
using model::ErrorCode;
namespace zip = ::quarn::core::zip;

// Used for faults in the source archive; internal() is for failures while the new one is built.
AppError package_error(std::string message) { return AppError(ErrorCode::PackageError, std::move(message)); }
AppError internal(std::string message) { return AppError(ErrorCode::InternalError, std::move(message)); }

std::expected<zip::ZipArchive, std::string> open_zip(std::string_view bytes) {
    auto opened = zip::ZipArchive::open_memory(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!opened) return std::unexpected(opened.error().io ? opened.error().code.message() : opened.error().message);
    return std::move(*opened);
}

// The entry's whole decompressed content; the reader checks its CRC at the end.
std::expected<std::string, std::string> read_entry(const zip::ZipArchive& archive, std::size_t index) {
    auto reader = archive.open_entry(index);
    if (!reader) return std::unexpected(reader.error());
    std::string out;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto n = (*reader)->read(buffer);
        if (!n) return std::unexpected(n.error());
        // A read of 0 bytes marks the end, and only then is the content returned; an error before
        // that discards what was gathered.
        if (*n == 0) return out;
        out.append(buffer.data(), *n);
    }
}

// Names are compared exactly, case included, and the first of several equal names is taken.
std::optional<std::size_t> find_entry(const zip::ZipArchive& archive, std::string_view name) {
    const auto& entries = archive.entries();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == name) return i;
    return std::nullopt;
}

std::expected<std::string, std::string> read_text_entry(const zip::ZipArchive& archive, std::string_view name) {
    auto index = find_entry(archive, name);
    if (!index) return std::unexpected("not found");
    auto bytes = read_entry(archive, *index);
    if (!bytes) return bytes;
    if (!foundation::utf8::is_valid(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return bytes;
}

// A name is kept inside the package folder when none of its parts, split at
// "/" or "\", is empty, "." or "..", and it holds no NUL; a folder's name may
// end in its separator. Extracting such an entry never writes outside the
// folder it is extracted into.
bool stays_inside(std::string_view name) {
    // With the prefix already added, "/etc/x" arrives as "my-tool//etc/x" and is refused for its
    // empty part, and "my-tool/a\..\b" for its "..". Both separators count because "\" divides
    // folders on Windows.
    if (name.find('\0') != std::string_view::npos) return false;
    // Only one separator is taken off: "my-tool/dir/" passes, but "my-tool/dir//" still has an
    // empty last part.
    if (name.ends_with('/') || name.ends_with('\\')) name.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const auto end = name.find_first_of("/\\", start);
        const auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// A file entry with the mode every file of the store's archives has.
std::expected<void, std::string> add_file(::quarn::core::ZipWriter& zip, std::string_view name,
                                          std::string_view bytes) {
    if (auto started = zip.start_entry(name, 0644); !started) return started;
    if (auto written = zip.write_entry(bytes); !written) return std::unexpected(written.error().message());
    return {};
}

}  // namespace

std::expected<ArchiveMetadata, AppError> read_archive_metadata(std::string_view archive, std::string_view slug) {
    auto zip = open_zip(archive);
    if (!zip) return std::unexpected(package_error(fmt::format("Failed to read archive: {}", zip.error())));
    const std::string metadata_name = fmt::format("{}.json", slug);
    auto index = find_entry(*zip, metadata_name);
    if (!index)
        return std::unexpected(package_error(fmt::format(
            "Archive missing {}. Re-pack the package with QUARN ≥ 0.7 so the Houdini-native package.json is embedded.",
            metadata_name)));
    auto bytes = read_entry(*zip, *index);
    // Turned into an error here so that bad text and a failed read share the message below.
    if (bytes && !foundation::utf8::is_valid(*bytes)) bytes = std::unexpected("stream did not contain valid UTF-8");
    if (!bytes)
        return std::unexpected(package_error(fmt::format("Failed to read {}: {}", metadata_name, bytes.error())));
    auto parsed = foundation::json::read_text<nlohmann::json>(*bytes);
    if (!parsed)
        return std::unexpected(
            package_error(fmt::format("Failed to parse {}: {}", metadata_name, parsed.error().to_string())));

    ArchiveMetadata out{std::move(*parsed), {}};
    // The error text is dropped on purpose of the fallback: a root readme that is absent, damaged
    // or not UTF-8 leads to the one in the slug's folder, and failing that the readme stays empty.
    if (auto readme = read_text_entry(*zip, "README.md")) out.readme = std::move(*readme);
    else if (auto nested = read_text_entry(*zip, fmt::format("{}/README.md", slug))) out.readme = std::move(*nested);
    return out;
}

// The order of the output is fixed: the package file, the slug's folder, then the source entries
// in their own order. For "my-tool" that is "my-tool.json", "my-tool/", and then for example
// "my-tool/README.md".
std::expected<std::string, AppError> repack_for_hpackage(std::string_view archive, std::string_view slug,
                                                         std::string_view package_json,
                                                         std::chrono::system_clock::time_point stamp) {
    auto source = open_zip(archive);
    if (!source)
        return std::unexpected(package_error(fmt::format("Failed to open archive for repack: {}", source.error())));
    const std::string metadata_name = fmt::format("{}.json", slug);
    const std::string prefix = fmt::format("{}/", slug);

    auto out = ::quarn::core::ZipWriter::in_memory(archive.size() + package_json.size());
    const std::time_t seconds = std::chrono::system_clock::to_time_t(stamp);
    std::tm utc{};
    // Broken down as UTC, so the dates written do not depend on the time zone of the machine.
    gmtime_r(&seconds, &utc);
    out.set_stamp(utc);
    if (auto added = add_file(out, metadata_name, package_json); !added)
        return std::unexpected(internal(fmt::format("Failed to write JSON to zip: {}", added.error())));
    // Holds the output names already taken. The package file and the folder are entered up front,
    // so a source entry "my-tool/" is skipped as a repeat.
    std::set<std::string, std::less<>> written{metadata_name};
    if (auto added = out.add_directory(prefix); !added)
        return std::unexpected(internal(fmt::format("Failed to mkdir in zip: {}", added.error())));
    written.insert(prefix);

    const auto& entries = source->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const zip::Entry& entry = entries[i];
        // Without this the old package file would be moved to "my-tool/my-tool.json". An entry
        // that already has that longer name is kept.
        if (entry.name == metadata_name) continue;
        // "README.md" becomes "my-tool/README.md"; "my-tool/otls/a.hda" keeps its name, so no
        // folder is doubled.
        std::string name = entry.name.starts_with(prefix) ? entry.name : prefix + entry.name;
        // The first entry to claim a name wins; the prefix's own folder is already there.
        if (!written.insert(name).second) continue;
        // The full output name is tested, not the source name. Repeats skipped above need no test,
        // since the name they repeat was tested or is the folder itself.
        if (!stays_inside(name))
            return std::unexpected(package_error(
                fmt::format("Archive entry '{}' would be written outside the package folder", entry.name)));
        if (entry.is_dir()) {
            if (auto added = out.add_directory(name); !added)
                return std::unexpected(internal(fmt::format("Failed to mkdir in zip: {}", added.error())));
            continue;
        }
        // Refused before its data is read: the archive is built without zip64.
        if (entry.uncompressed_size >= 0xFFFFFFFFu)
            return std::unexpected(internal(fmt::format(
                "Failed to start file in zip: entry '{}' of 4 GiB or more needs zip64, which is not written", name)));
        // Read to its end before the output entry is started, so damaged data is noticed before
        // any of it is written.
        auto bytes = read_entry(*source, i);
        if (!bytes)
            return std::unexpected(package_error(fmt::format("Failed to read archive entry: {}", bytes.error())));
        if (auto added = add_file(out, name, *bytes); !added)
            return std::unexpected(internal(fmt::format("Failed to write to zip: {}", added.error())));
    }
    // A zip's central directory comes after its entries, so the bytes form an archive only once
    // this has succeeded.
    auto finished = out.finish_in_memory();
    if (!finished)
        return std::unexpected(internal(fmt::format("Failed to finalize repacked zip: {}", finished.error())));
    return std::move(*finished);
}

// The buffer has room for the longest digest OpenSSL offers, and `length` says how much of it is
// used: 16 bytes for MD5. Two digits are printed for each byte, so 0x0a gives "0a" and the text
// keeps its fixed width.
std::string md5_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace vo::commands::authoring::sidefx_store
