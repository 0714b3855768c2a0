#include "foundation/process/output_lines.hpp"

#include "foundation/log/line_cut.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

#include <algorithm>

namespace vo::foundation::process {
namespace {

constexpr std::string_view kOutputLinesTarget = "vostrelle_desktop_lib::utils::process";

std::string line_text(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return utf8::is_valid(raw) ? std::string(raw) : utf8::from_lossy(raw);
}

}  // namespace

void LineSplitter::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
            pending_.append(chunk);
            partial_ = true;
            return;
        }
        pending_.append(chunk.substr(0, nl));
        emit();
        chunk.remove_prefix(nl + 1);
    }
}

void LineSplitter::finish() {
    if (partial_) emit();
}

void LineSplitter::emit() {
    const std::string text = line_text(pending_);
    pending_.clear();
    partial_ = false;
    if (sink_) sink_(text);
}

void LineForwarder::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const auto end = chunk.find('\n');
        take(chunk.substr(0, end));
        if (end == std::string_view::npos) return;
        end_line(LineEnd::LineFeed);
        chunk.remove_prefix(end + 1);
    }
}

void LineForwarder::take(std::string_view part) {
    if (part.empty()) return;
    partial_ = true;
    ends_with_cr_ = part.back() == '\r';
    // Past the cap lines are only counted, so nothing is kept in memory.
    if (logged_ >= kMaxForwardedLines) return;
    const std::size_t room = kMaxForwardedLineBytes - std::min(pending_.size(), kMaxForwardedLineBytes);
    const std::size_t kept = std::min(room, part.size());
    pending_.append(part.substr(0, kept));
    cut_ += part.size() - kept;
}

void LineForwarder::read_failed(std::string_view error) {
    log::warn(kOutputLinesTarget, "[{}] failed to read script output: {}", label_, error);
}

void LineForwarder::finish() {
    if (partial_) end_line(LineEnd::EndOfStream);
    if (suppressed_ > 0)
        log::info(kOutputLinesTarget, "[{}] suppressed {} additional output line(s)", label_, suppressed_);
}

void LineForwarder::end_line(LineEnd how) {
    // The CR of a CR LF pair is part of the line end, whether it was kept or
    // already counted as cut.
    if (how == LineEnd::LineFeed && ends_with_cr_) {
        if (cut_ > 0) --cut_;
        else if (!pending_.empty()) pending_.pop_back();
    }
    const std::uint64_t cut = cut_;
    std::string raw = std::move(pending_);
    pending_.clear();
    cut_ = 0;
    partial_ = false;
    ends_with_cr_ = false;
    if (logged_ >= kMaxForwardedLines) {
        ++suppressed_;
        return;
    }
    // A child's bytes are not ours to trust: bad UTF-8 is shown, not fatal, and
    // the pipe keeps draining so the child never blocks writing to it.
    std::string text = utf8::is_valid(raw) ? std::move(raw) : utf8::from_lossy(raw);
    if (cut > 0 || text.size() > kMaxForwardedLineBytes) text = log::cut_text(text, kMaxForwardedLineBytes, cut);
    if (level_ == ForwardLevel::Warn) log::warn(kOutputLinesTarget, "[{}] {}", label_, text);
    else log::debug(kOutputLinesTarget, "[{}] {}", label_, text);
    if (++logged_ == kMaxForwardedLines) {
        log::info(kOutputLinesTarget, "[{}] output exceeded {} lines; further lines will be dropped from the log",
                  label_, kMaxForwardedLines);
    }
}

}  // namespace vo::foundation::process
