/*
 * Validates, repairs, encodes and cuts UTF-8. Validation and repair share sequence_at, which
 * judges one sequence and reports how many bytes to skip when it is bad, so the two agree on what
 * is valid. The cutting functions look only for continuation bytes (10xxxxxx) and rely on their
 * input being valid already.
 */
#include "foundation/text/utf8.hpp"

namespace vo::foundation::utf8 {

namespace {

// Length of the valid sequence at `i`; 0 when invalid, with `consumed` set to
// the bytes that form the invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    // Only the second byte's range varies: E0 and F0 raise the lower bound to shut out overlong
    // forms, ED lowers the upper one to shut out surrogates, and F4 does so to stay within
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char b = byte(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        // Counts only accepted bytes, so the one that breaks a sequence is judged afresh: E2 82 41
        // consumes 2, and the 41 survives as "A".
        consumed = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t i = 0, consumed = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_at(bytes, i, consumed);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string from_lossy(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte turns into three, so the text can outgrow it.
    out.reserve(bytes.size());
    std::size_t i = 0, consumed = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_at(bytes, i, consumed);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += consumed;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC, for example, splits into 2, 02 and 2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string display_path(const std::filesystem::path& path) { return from_lossy(path.native()); }

std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0u) == 0x80u) continue;
        // Compares before counting, so the cut falls where character limit + 1 starts: "aéb" with
        // limit 2 keeps 3 bytes.
        if (chars++ == limit) return text.substr(0, i);
    }
    return text;
}

std::string_view first_bytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[keep] is the first byte dropped, in range thanks to the return above. While it is a
    // continuation byte the cut would split a character: "aé" with limit 2 backs up to 1.
    std::size_t keep = limit;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u) --keep;
    return text.substr(0, keep);
}

}  // namespace vo::foundation::utf8
