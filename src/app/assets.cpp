/*
 * Answers requests for UI files from the compressed table and builds the content security policy
 * for the HTML ones. serve turns a request into candidate paths and takes the first that get can
 * find and decode; for an .html hit it combines configured_csp with the script hashes. Nothing is
 * cached, so decoding and policy text are redone on each request.
 */
#include "app/assets.hpp"

#include "app/asset_table.hpp"
#include "app/identity.hpp"
#include "foundation/build_info.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vo::app::assets {

namespace {

std::string api_origin() { return config::api_origin(foundation::build_info::default_api_base_url()); }

// Compares the end of the path, case included. The dot is part of each entry, so ".mjs" is not
// taken for ".js".
std::string mime_of(std::string_view path) {
    struct M {
        std::string_view ext, mime;
    };
    static constexpr M kTypes[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},  {".ico", "image/x-icon"},      {".woff", "font/woff"},
        {".woff2", "font/woff2"}, {".ttf", "font/ttf"},          {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    };
    for (const auto& m : kTypes)
        if (path.ends_with(m.ext)) return std::string(m.mime);
    return "application/octet-stream";
}

const asset_table::Entry* find(std::string_view path) {
    auto all = asset_table::entries();
    auto it = std::lower_bound(all.begin(), all.end(), path,
                               [](const asset_table::Entry& e, std::string_view p) { return e.path < p; });
    // On a miss lower_bound gives the end or the next greater path, hence both checks.
    return it != all.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

namespace {

// connect-src has to stay last and keep its trailing space, because origins are appended straight
// to this text.
constexpr std::string_view kPolicyBase =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self' ";

}  // namespace

std::string configured_csp() {
#ifdef VO_DEV_SERVER_UI
    return development_csp();
#else
    // The shipped pages talk to the product's API only; a page that could
    // reach a local development server would take answers from whatever
    // listens on those ports.
    return std::string(kPolicyBase) + api_origin();
#endif
}

std::string development_csp() {
    return std::string(kPolicyBase) + "http://localhost:3030 ws://localhost:3031 " + api_origin();
}

std::optional<std::string> get(std::string_view path) {
    const auto* e = find(path);
    if (e == nullptr) return std::nullopt;
    std::string out(e->decoded_size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written. A failed decode or a
    // different length is reported like a missing path.
    size_t size = out.size();
    if (BrotliDecoderDecompress(e->stored_size, e->stored, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != e->decoded_size)
        return std::nullopt;
    return out;
}

std::vector<std::pair<std::string, std::size_t>> list() {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& e : asset_table::entries()) out.emplace_back(std::string(e.path), e.stored_size);
    return out;
}

std::vector<std::string> csp_hashes(std::string_view) {
    auto h = asset_table::script_hashes();
    return {h.begin(), h.end()};
}

// With one hash H, "img-src data:; script-src https:" becomes "img-src data:; script-src https:
// 'self' H". Without hashes the policy is returned unchanged.
std::string csp_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return std::string(policy);
    std::string out;
    bool found = false;
    std::string_view rest = policy;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view directive = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        std::string d(directive);
        auto first = d.find_first_not_of(' ');
        // The 11 characters include the space, so "script-src-elem" does not match.
        if (first != std::string::npos && d.compare(first, 11, "script-src ") == 0) {
            found = true;
            if (d.find(" 'self'") == std::string::npos) d += " 'self'";
            for (const auto& h : hashes) d += " " + h;
        }
        if (!out.empty()) out += ';';
        out += d;
    }
    // Once a script-src exists, default-src no longer governs scripts, so 'self' has to be
    // repeated here.
    if (!found) {
        out += "; script-src 'self'";
        for (const auto& h : hashes) out += " " + h;
    }
    return out;
}

std::optional<Served> serve(std::string_view request_path) {
    std::string search(request_path);
    // One leading slash is dropped because the candidates add it back; "docs" and "/docs" search
    // alike.
    if (search.empty() || search == "/") search = "index.html";
    else if (search.front() == '/') search.erase(0, 1);
    const std::string candidates[] = {"/" + search, "/" + search + ".html", "/" + search + "/index.html",
                                      "/index.html"};
    for (const auto& c : candidates) {
        auto body = get(c);
        if (!body) continue;
        // Path and type come from the matching candidate, so an unknown route answered with
        // "/index.html" is labelled text/html.
        Served s{c, std::move(*body), mime_of(c), std::nullopt};
        if (c.ends_with(".html")) s.csp = csp_with_script_hashes(configured_csp(), csp_hashes(c));
        return s;
    }
    return std::nullopt;
}

}  // namespace vo::app::assets
