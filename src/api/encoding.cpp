/*
 * Builds the encoded pieces of request paths and queries, with encode as the single step that both
 * encode_package_path and Query::add pass values through.
 */
#include "api/encoding.hpp"

namespace vo::api {

std::string encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // A segment of "." or ".." would name the current or parent resource
    // (servers and proxies collapse them), so its dots are encoded too.
    if (value == "." || value == "..") {
        std::string dots;
        for (std::size_t i = 0; i < value.size(); ++i) dots += "%2E";
        return dots;
    }
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // The unsigned form keeps bytes above 0x7F from becoming negative table indexes below;
        // 0xC3 gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string encode_package_path(std::string_view path) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return encode(path);
    // Only the first slash splits: "a/b/c" becomes "a/b%2Fc".
    return encode(path.substr(0, slash)) + "/" + encode(path.substr(slash + 1));
}

Query& Query::add(std::string_view key, std::string_view value) {
    // Empty text means that this is the first pair: adding a=1, then b=2, gives "?a=1&b=2".
    text_ += text_.empty() ? '?' : '&';
    text_ += encode(key);
    text_ += '=';
    text_ += encode(value);
    return *this;
}

}  // namespace vo::api
