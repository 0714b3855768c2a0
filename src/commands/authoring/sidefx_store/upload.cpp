/*
 * Rewrites the package.json of a packed archive, repacks everything in memory and sends the result
 * to the store in chunks. Reading, validation, repacking and signing come before the token is
 * asked for, so a package that fails a check never reaches the store. One repacked string feeds
 * all that follows: size, MD5, checksum, signature and chunks must describe the same bytes. The
 * web service grants the token, start_upload opens the transfer and may report bytes already held,
 * and the loop sends the rest.
 */
#include "commands/authoring/sidefx_store/upload.hpp"

#include "api/client.hpp"
#include "api/encoding.hpp"
#include "api/endpoints.hpp"
#include "commands/authoring/sidefx_store/package_json.hpp"
#include "commands/authoring/sidefx_store/repack.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/log/log.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <filesystem>

namespace vo::commands::authoring::sidefx_store {

namespace {

using model::AppError;
using model::ErrorCode;
using nlohmann::json;
namespace log = foundation::log;

// The web service's answer to the token request; the one access token goes with each store call of
// an upload.
struct SidefxTokenResponse {
    std::string access_token;
};

foundation::json::Result<void> read_json(const foundation::json::Value& v, SidefxTokenResponse& out) {
    return foundation::json::read_struct(v, "SidefxTokenResponse",
                                         {foundation::json::field("access_token", out.access_token)});
}

// The key's secret is cleared as soon as the archive is signed.
void wipe(::quarn::core::SigningKey& key) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again. The cast is needed because seed() gives read-only bytes.
    OPENSSL_cleanse(const_cast<unsigned char*>(key.seed().data()), key.seed().size());
}

// Where the upload starts: the store's partial upload when it is a prefix of
// this very archive (same MD5, compared exactly), else the beginning.
std::uint64_t resume_offset(const json& reply, std::string_view archive) {
    auto size = reply.find("partial_upload_size");
    // A missing, negative or fractional size means nothing can be resumed, so the upload starts at
    // byte 0.
    if (size == reply.end() || !size->is_number_unsigned()) return 0;
    const auto held = size->get<std::uint64_t>();
    // More bytes than this archive has cannot be a prefix of it, and an offset past the end would
    // skip the send loop entirely.
    if (held == 0 || held > archive.size()) return 0;
    auto checksum = reply.find("partial_upload_md5_checksum");
    const std::string expected = checksum != reply.end() && checksum->is_string() ? checksum->get<std::string>() : "";
    if (md5_hex(archive.substr(0, static_cast<std::size_t>(held))) != expected) return 0;
    log::info(kLogTarget, "Resuming SideFX upload from byte {}", held);
    return held;
}

// The file's modification time, converted from the file clock to the system clock. If it cannot be
// read the current time stands in, and a repeated call may then build different bytes and lose its
// chance to resume.
std::chrono::system_clock::time_point archive_time(const std::string& path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return std::chrono::system_clock::now();
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

}  // namespace

// "creator/tools" gives "tools", "tools" stays as it is, and a name ending in "/" gives an empty
// slug.
std::string slug_of(std::string_view package_name) {
    const auto slash = package_name.rfind('/');
    return std::string(slash == std::string_view::npos ? package_name : package_name.substr(slash + 1));
}

std::expected<api::UploadResult, AppError> upload_to_sidefx_storage(const api::ApiClient& api, const StoreClient& store,
                                                                    const StoreUploadRequest& request,
                                                                    const UploadProgress& progress) {
    log::info(kLogTarget, "Starting SideFX hpackage upload: storage_id={}, package={}", request.storage_id,
              request.package_name);
    const std::string slug = slug_of(request.package_name);

    auto source = foundation::read_regular_file(request.archive_path, foundation::kArchiveFileBound);
    if (!source)
        return std::unexpected(
            AppError(ErrorCode::FilesystemError,
                     fmt::format("Failed to read archive: {}",
                                 foundation::read_error_text(source.error(), foundation::kArchiveFileBound))));

    auto metadata = read_archive_metadata(*source, slug);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // A reference, not a copy: the rewrite below changes metadata itself, and the same object is
    // later packed into the archive and sent with start_upload, so the two agree.
    json& package = metadata->package;
    if (auto rewritten = rewrite_for_hpackage(package, slug); !rewritten)
        return std::unexpected(std::move(rewritten.error()));
    if (auto valid = validate_hpackage_json(package, slug); !valid) return std::unexpected(std::move(valid.error()));

    std::string pretty;
    try {
        // dump throws when a string is not valid UTF-8.
        pretty = package.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(
            AppError(ErrorCode::InternalError, fmt::format("Failed to serialize package.json: {}", e.what())));
    }
    // Dated by the packed archive rather than the clock, so that a second call
    // for the same archive rebuilds the very bytes the store already holds
    // part of and the upload resumes instead of starting over.
    auto repacked = repack_for_hpackage(*source, slug, pretty, archive_time(request.archive_path));
    if (!repacked) return std::unexpected(std::move(repacked.error()));
    // The original bytes are not needed once repacked. clear() alone would keep the capacity, so
    // shrink_to_fit asks for the memory back before the long transfer.
    source->clear();
    source->shrink_to_fit();
    const std::string& archive = *repacked;
    const auto total = static_cast<std::uint64_t>(archive.size());
    const std::string md5 = md5_hex(archive);

    api::UploadResult result;
    // Taken over the repacked bytes, so it differs from a checksum of the file at archive_path.
    result.sha256 = ::quarn::core::compute_bytes_checksum(archive);
    // Signing is optional: without a key the upload goes on and the signature fields keep their
    // defaults.
    if (auto key = load_signing_key_for_upload()) {
        auto signature = ::quarn::core::sign_bytes(archive, *key);
        wipe(*key);
        result.signature = std::move(signature.signature);
        result.key_id = std::move(signature.key_id);
    }

    auto granted = api.auth_post<SidefxTokenResponse>(api::paths::storage_sidefx_token(request.storage_id),
                                                      api::JsonBody(json::object()));
    if (!granted) return std::unexpected(std::move(granted.error()));
    const std::string& token = granted->access_token;

    // Validation has already required a minimum.
    const auto enable = package.find("enable");
    const std::string min_houdini =
        extract_min_houdini_from_enable(enable == package.end() ? nullptr : &*enable).value_or("");
    // A failure here is only logged; whether the upload can go on is decided by start_upload.
    if (auto reserved = reserve_package_name(store, token, slug, min_houdini); !reserved)
        log::warn(kLogTarget, "SideFX reserve_package_name returned an error (will be retried via start_upload): {}",
                  reserved.error().message);

    auto started = sidefx_api_call(
        store, token, "hpack.start_upload", json::array({package, metadata->readme, total, md5}),
        json{{"auto_publish", true}, {"client_version", kClientVersion}, {"requires_grant", false}}, std::nullopt);
    if (!started) return std::unexpected(std::move(started.error()));
    const auto upload_token = started->is_object() ? started->find("token") : started->end();
    // The order of the tests matters: the iterator is dereferenced only after it is known not to
    // be end().
    if (!started->is_object() || upload_token == started->end() || !upload_token->is_string())
        return std::unexpected(AppError(ErrorCode::InternalError, "SideFX start_upload returned no token"));
    const std::string upload = upload_token->get<std::string>();

    // When the store already holds the whole archive the offset equals total, and no chunk is
    // sent.
    std::uint64_t offset = started->is_object() ? resume_offset(*started, archive) : 0;
    std::uint64_t reported = offset;
    if (offset != 0 && progress) progress(offset, total);
    while (offset < total) {
        const std::uint64_t end = std::min(offset + kChunkSize, total);
        const std::string_view chunk(archive.data() + offset, static_cast<std::size_t>(end - offset));
        auto sent = sidefx_api_call(store, token, "hpack.upload_chunk", json::array({upload, offset}),
                                    client_keywords(), chunk);
        if (!sent) return std::unexpected(std::move(sent.error()));
        offset = end;
        // With 655,360-byte chunks this reports every second one. For 2,000,000 bytes from the
        // start, the first chunk is silent, 1,310,720 is reported, 1,966,080 is silent, and
        // 2,000,000 is reported because the end always is.
        if (offset - reported > kProgressStep || offset == total) {
            reported = offset;
            if (progress) progress(offset, total);
        }
    }

    const auto* version = package.contains(json::json_pointer("/hpackage/version"))
                              ? &package.at(json::json_pointer("/hpackage/version"))
                              : nullptr;
    const std::string package_version = version && version->is_string() ? version->get<std::string>() : "";
    // Slug "tools" at version "1.2.0" gives the key "tools/1.2.0.zip", which also ends the
    // download URL.
    result.key = fmt::format("{}/{}.zip", slug, package_version);
    result.url = fmt::format("{}/hpackage/download/{}", store.site, result.key);
    result.bucket = "sidefx";
    log::info(kLogTarget, "SideFX upload complete: {} v{} → {}", slug, package_version, result.url);
    return result;
}

}  // namespace vo::commands::authoring::sidefx_store
