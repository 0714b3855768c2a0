#pragma once
// The client of SideFX's package store: one remote procedure call per POST of
// a multipart form to the site's "/api/", authorised by a SideFX bearer token.
// The form's "json" field holds the call as the compact JSON array
// [method, [positional…], {keyword…}] with keys sorted; an optional "data"
// field carries raw bytes. A call is made once: no retry, no refresh.
//
//   StoreClient store{api.http(), site_address()};
//   auto reply = sidefx_api_call(store, token, "hpack.upload_chunk", {upload, offset}, client_keywords(), chunk);

#include "api/transport.hpp"
#include "model/app_error.hpp"
#include "quarn/core/pack/signing.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vo::commands::authoring::sidefx_store {

inline constexpr std::string_view kLogTarget = "vostrelle_desktop_lib::commands::storage_sidefx";
inline constexpr std::string_view kClientVersion = "0.5.2";

// SideFX's web site, scheme and host without a trailing "/": VO_SIDEFX_SITE_URL
// when set to https or loopback http (tests), else https://www.sidefx.com.
[[nodiscard]] std::string site_address();

struct StoreClient {
    const api::http::Client& http;  // the web service client's, with its limits
    std::string site;
};

// {"client_version": "0.5.2"}, the keyword every call carries.
[[nodiscard]] nlohmann::json client_keywords();

// The compact call text: [method, positional, keywords].
[[nodiscard]] std::string call_text(std::string_view method, const nlohmann::json& positional,
                                    const nlohmann::json& keywords);

struct MultipartForm {
    std::string content_type;  // "multipart/form-data; boundary=…"
    std::string body;
};
// The "json" field, then the "data" field ("unnamed.bin",
// application/octet-stream) when a file is given, even an empty one.
[[nodiscard]] std::expected<MultipartForm, std::string> build_form(std::string_view json_text,
                                                                   std::optional<std::string_view> file);

// The reply's JSON value (null for an application/octet-stream reply). Only
// the HTTP status decides success: a 2xx whose JSON reports an error is a
// success here.
[[nodiscard]] std::expected<nlohmann::json, model::AppError> sidefx_api_call(
    const StoreClient& store, std::string_view token, std::string_view method, const nlohmann::json& positional,
    const nlohmann::json& keywords, std::optional<std::string_view> file);

[[nodiscard]] std::expected<nlohmann::json, model::AppError> reserve_package_name(const StoreClient& store,
                                                                                  std::string_view token,
                                                                                  std::string_view slug,
                                                                                  std::string_view min_houdini);

// ~/.quarn/signing-key.bin when there is one; a file that is there but does
// not load is logged once and the upload goes on unsigned.
[[nodiscard]] std::optional<::quarn::core::SigningKey> load_signing_key_for_upload();

}  // namespace vo::commands::authoring::sidefx_store
