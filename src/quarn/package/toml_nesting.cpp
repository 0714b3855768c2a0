#include "quarn/package/toml_nesting.hpp"

#include <vector>

namespace quarn::package {

namespace {

// One pass over the text that knows just enough TOML to tell keys from
// values and to step over strings and comments. It need not judge the
// syntax: toml++ does that next; a text it misreads is invalid TOML anyway.
class NestingScan {
public:
    NestingScan(std::string_view text, std::size_t limit) : s_(text), limit_(limit) {}

    std::optional<std::size_t> run() {
        while (i_ < s_.size()) {
            const bool ok = mode_ == Mode::LineStart ? line_start()
                            : mode_ == Mode::Header  ? header()
                            : mode_ == Mode::Key     ? key()
                                                     : value();
            if (!ok) return fault_;
        }
        return std::nullopt;
    }

private:
    enum class Mode { LineStart, Header, Key, Value };
    // An open array or inline table and the depth of the value holding it.
    struct Frame {
        char close;
        std::size_t depth;
    };

    bool line_start() {
        const char c = s_[i_];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i_;
        } else if (c == '#') {
            skip_comment();
        } else if (c == '[') {
            ++i_;
            if (i_ < s_.size() && s_[i_] == '[') ++i_;
            mode_ = Mode::Header;
            segments_ = 1;
            return within(segments_, i_ - 1);
        } else {
            mode_ = Mode::Key;
            key_base_ = table_depth_;
            segments_ = 1;
        }
        return true;
    }

    bool header() {
        const char c = s_[i_];
        if (c == '"' || c == '\'') {
            skip_string();
        } else if (c == '.') {
            return within(++segments_, i_++);
        } else if (c == ']' || c == '\n') {
            table_depth_ = segments_;
            skip_comment();  // the rest of the line
            mode_ = Mode::LineStart;
        } else {
            ++i_;
        }
        return true;
    }

    bool key() {
        const char c = s_[i_];
        if (c == '"' || c == '\'') {
            skip_string();
        } else if (c == '.') {
            // Each segment but the last names a table.
            return within(key_base_ + segments_++, i_++);
        } else if (c == '=') {
            ++i_;
            depth_ = key_base_ + segments_ - 1;  // the table holding the value
            mode_ = Mode::Value;
        } else if (c == '}') {
            close();  // "{}" or a trailing comma
        } else if (c == '#') {
            skip_comment();
        } else if (c == '\n' && frames_.empty()) {
            ++i_;
            mode_ = Mode::LineStart;
        } else {
            ++i_;
        }
        return true;
    }

    bool value() {
        const char c = s_[i_];
        switch (c) {
            case '"':
            case '\'': skip_string(); break;
            case '#': skip_comment(); break;
            case '[':
            case '{':
                frames_.push_back(Frame{c == '[' ? ']' : '}', depth_});
                ++depth_;
                if (!within(depth_, i_++)) return false;
                if (c == '{') enter_inline_key();
                break;
            case ']':
            case '}': close(); break;
            case ',':
                ++i_;
                if (!frames_.empty()) {
                    depth_ = frames_.back().depth + 1;
                    if (frames_.back().close == '}') enter_inline_key();
                }
                break;
            case '\n':
                ++i_;
                if (frames_.empty()) mode_ = Mode::LineStart;
                break;
            default: ++i_;
        }
        return true;
    }

    void enter_inline_key() {
        mode_ = Mode::Key;
        key_base_ = depth_;
        segments_ = 1;
    }

    void close() {
        ++i_;
        if (!frames_.empty()) {
            depth_ = frames_.back().depth;
            frames_.pop_back();
        }
        mode_ = Mode::Value;
    }

    // False, noting where, once `depth` passes the limit at byte `at`.
    bool within(std::size_t depth, std::size_t at) {
        if (depth <= limit_) return true;
        fault_ = at;
        return false;
    }

    void skip_comment() {
        const auto nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl;
        if (mode_ == Mode::Header) ++i_;  // past the header line's end
    }

    // Steps over a basic or literal string, one-line or multi-line. A
    // one-line string ends at the line's end at the latest.
    void skip_string() {
        const char quote = s_[i_];
        const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
        const bool multi = s_.substr(i_, 3) == triple;
        i_ += multi ? 3 : 1;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\\' && quote == '"') {
                i_ += 2;
            } else if (multi && s_.substr(i_, 3) == triple) {
                i_ += 3;
                // Up to two quotes right before the closing three belong to the text.
                for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] == quote; ++k) ++i_;
                return;
            } else if (!multi && (c == quote || c == '\n')) {
                if (c == quote) ++i_;
                return;
            } else {
                ++i_;
            }
        }
        i_ = std::min(i_, s_.size());
    }

    std::string_view s_;
    std::size_t limit_;
    std::size_t i_ = 0;
    Mode mode_ = Mode::LineStart;
    std::size_t table_depth_ = 0;  // segments of the last table header
    std::size_t key_base_ = 0;     // depth of the table the current key is in
    std::size_t segments_ = 0;     // segments of the current key or header
    std::size_t depth_ = 0;        // depth of the value being read
    std::vector<Frame> frames_;    // never more than `limit_` deep
    std::size_t fault_ = 0;
};

}  // namespace

std::optional<std::size_t> find_excess_nesting(std::string_view text, std::size_t limit) {
    return NestingScan(text, limit).run();
}

}  // namespace quarn::package
