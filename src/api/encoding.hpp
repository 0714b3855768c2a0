#pragma once
// Percent-encoding of the values put into web service paths and queries, so
// that no value can change which resource a request names.

#include <string>
#include <string_view>

namespace vo::api {

// ASCII letters, digits, "-", ".", "_" and "~" kept; every other byte of the
// UTF-8 form becomes "%" and two upper-case hex digits (" " -> "%20", "/" -> "%2F").
// A whole value of "." or ".." is sent as "%2E" / "%2E%2E", never as a dot segment.
[[nodiscard]] std::string encode(std::string_view value);

// A package path "creator/slug" spans two path segments: each side is encoded,
// the first "/" is kept and any later "/" is encoded.
[[nodiscard]] std::string encode_package_path(std::string_view path);

// A query string built from encoded pairs in the order added: "" when empty,
// else "?k=v&k2=v2".
class Query {
public:
    Query& add(std::string_view key, std::string_view value);
    [[nodiscard]] const std::string& str() const { return text_; }

private:
    std::string text_;
};

}  // namespace vo::api
