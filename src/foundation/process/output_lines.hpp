#pragma once
// Turning a child's output bytes into lines: a line ends at LF, one CR before
// the LF is dropped, a last line without LF still counts, and bytes that are
// not valid UTF-8 become U+FFFD rather than ending the stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vo::foundation::process {

enum class ForwardLevel { Debug, Warn };

// Lines logged per stream; the rest are read and counted only.
inline constexpr std::uint64_t kMaxForwardedLines = 200;

// Bytes of one forwarded line that are kept; the rest of the line is counted
// and shown as a cut marker, so a child that never ends a line cannot fill
// the memory.
inline constexpr std::size_t kMaxForwardedLineBytes = 8 * 1024;

class LineSplitter {
public:
    using Sink = std::function<void(std::string_view line)>;
    explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}
    void feed(std::string_view chunk);
    // Delivers a last line that had no LF.
    void finish();

private:
    void emit();
    Sink sink_;
    std::string pending_;
    bool partial_ = false;
};

// Logs "[label] line" for the first `kMaxForwardedLines` lines of one stream
// (at warn or debug), the notice when the cap is reached, and at the end how
// many lines were left out. Lines past the cap are counted without being kept.
// A line ends at LF; a CR just before the LF is dropped, and a lone CR stays
// in the line (the log shows it escaped). A line is kept to
// `kMaxForwardedLineBytes`.
class LineForwarder {
public:
    LineForwarder(std::string label, ForwardLevel level) : label_(std::move(label)), level_(level) {}
    void feed(std::string_view chunk);
    void read_failed(std::string_view error);
    void finish();

private:
    enum class LineEnd { LineFeed, EndOfStream };
    void take(std::string_view part);
    void end_line(LineEnd how);
    std::string label_;
    ForwardLevel level_;
    std::string pending_;
    std::uint64_t cut_ = 0;      // bytes of the current line beyond the kept ones
    bool partial_ = false;       // the current line has bytes
    bool ends_with_cr_ = false;  // the current line's last byte so far is a CR
    std::uint64_t logged_ = 0;
    std::uint64_t suppressed_ = 0;
};

}  // namespace vo::foundation::process
