/*
 * Downloads one URL to a file and reports why it ended when it fails. fetch_to_file configures a
 * curl handle whose callbacks feed a FileReceiver, which opens the file at the first body piece of
 * a 2xx answer and writes each piece to it. After the transfer the stream is closed, and the
 * receiver's failure, a cancel, the HTTP status and curl's code are examined in that order. The
 * connect and stall limits are shared by all transfers behind a mutex.
 */
#include "commands/sidefx/transfer.hpp"

#include "foundation/io/file_write.hpp"
#include "foundation/net/curl.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace vo::commands::sidefx::transfer {

namespace fs = std::filesystem;
namespace curl = foundation::curl;

namespace {

std::mutex& limits_mutex() {
    static std::mutex m;
    return m;
}

Limits& current_limits() {
    static Limits l;
    return l;
}

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The system's errors as os_error words them; the writer's own refusals
// (a link or a FIFO at the name) in their words.
std::string error_text(std::error_code ec) {
    return ec.category() == std::generic_category() ? os_error(ec.value()) : ec.message();
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Takes the answer as curl delivers it. A false from on_body ends the transfer; `failure` then
// holds the reason, except for a non-2xx status, which fetch_to_file reads from the receiver
// itself.
class FileReceiver : public curl::Receiver {
public:
    explicit FileReceiver(const Request& request) : request_(request) {}

    std::optional<TransferError> failure;
    std::uint64_t written = 0;
    bool created = false;

    // Writes out what is buffered; the error of the last write-out, if any.
    std::optional<int> close() {
        // No stream exists if no body piece opened one or an earlier close() released it.
        if (!file_) return std::nullopt;
        std::optional<int> error;
        if (std::fflush(file_.get()) != 0) error = errno;
        // release() gives up the stream first, so the deleter cannot close it a second time. A
        // flush error is kept over a later close error.
        if (std::fclose(file_.release()) != 0 && !error) error = errno;
        return error;
    }

protected:
    // Forgets the length of an earlier answer, so a redirect's Content-Length is not reported as
    // the file's.
    void on_answer() override { length_.reset(); }

    void on_field(std::string_view name, std::string_view value) override {
        // The size is compared first because a string_view need not end in NUL and strncasecmp may
        // read 14 characters.
        if (name.size() != 14 || strncasecmp(name.data(), "content-length", 14) != 0) return;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be a number that fits: "1024" is taken, while "1024x" or an
        // overflowing value leaves the length unknown.
        if (ec == std::errc() && end == value.data() + value.size()) length_ = n;
    }

    bool on_body(std::string_view piece) override {
        if (status() < 200 || status() > 299) return false;
        if (request_.cancel != nullptr && request_.cancel->load()) {
            failure = TransferError{Failure::Cancelled, {}};
            return false;
        }
        if (!opened_ && !open()) return false;
        if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
            failure = TransferError{Failure::Write, os_error(errno)};
            return false;
        }
        written += piece.size();
        if (request_.on_chunk) request_.on_chunk(piece);
        return true;
    }

public:
    // Creates the file for a 2xx answer; called at the first body piece, or
    // after the transfer for an empty body.
    bool open() {
        // Runs before the file is created, so on_start is called even when the creation then
        // fails.
        if (request_.on_start) request_.on_start(length_);
        opened_ = true;
        auto fd = foundation::open_for_writing(request_.file, foundation::Existing::Truncate);
        if (!fd) {
            failure = TransferError{Failure::Create, error_text(fd.error())};
            return false;
        }
        file_.reset(::fdopen(fd->get(), "wb"));
        if (!file_) {
            failure = TransferError{Failure::Create, os_error(errno)};
            return false;
        }
        (void)fd->release();  // the stream owns it now
        // Only a file this transfer opened is ever removed when it fails.
        created = true;
        // Must come before the first write: setvbuf is only valid on a stream that has not been
        // used yet.
        std::setvbuf(file_.get(), nullptr, _IOFBF, 8192);
        return true;
    }

    // Whether open() was tried: an empty answer's file is made after the transfer.
    [[nodiscard]] bool tried_open() const { return opened_; }

private:
    // Held by reference: the request has to outlive the receiver.
    const Request& request_;
    bool opened_ = false;
    std::optional<std::uint64_t> length_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. Both this request's flag, which
// may be null, and the process-wide cancel end up reported as Cancelled.
int check_cancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(flag);
    return (cancel != nullptr && cancel->load()) || curl::transfers_cancelled() ? 1 : 0;
}

// The error_code overload does not throw, and its result is dropped so that the caller still
// reports the transfer's own error.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

Limits limits() {
    std::lock_guard lock(limits_mutex());
    return current_limits();
}

void set_limits(Limits l) {
    std::lock_guard lock(limits_mutex());
    current_limits() = l;
}

std::expected<std::uint64_t, TransferError> fetch_to_file(const Request& request) {
    curl::Easy handle = curl::make_easy();
    if (!handle) return std::unexpected(TransferError{Failure::ClientBuild, "could not create an HTTP handle"});
    // Copied once, so a later set_limits does not affect a transfer already under way.
    const Limits l = limits();
    curl::ErrorBuffer errors;
    curl::set_common(
        handle.get(), request.url,
        {.connect_timeout = l.connect, .total_timeout = std::nullopt, .max_redirects = 10, .user_agent = std::nullopt},
        errors);
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(l.stall.count()));
    // The cancel flag is also read while nothing arrives, so a stalled host
    // cannot hold a cancelled transfer open.
    curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, &check_cancel);
    // curl takes a non-const pointer; check_cancel casts it back to const and only reads it.
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));

    FileReceiver receiver(request);
    curl::attach(handle.get(), receiver);
    const CURLcode code = curl_easy_perform(handle.get());
    // Closed before any outcome is judged: buffered bytes reach the file before success is
    // returned, and the stream is gone before fail() removes the file.
    const std::optional<int> close_error = receiver.close();

    auto fail = [&](TransferError e) -> std::expected<std::uint64_t, TransferError> {
        if (receiver.created) remove_quietly(request.file);
        return std::unexpected(std::move(e));
    };
    // Looked at first because a false from on_body makes curl report only a general write error,
    // which would hide the real cause.
    if (receiver.failure) return fail(*receiver.failure);
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail(TransferError{Failure::Cancelled, {}});
    const auto status = receiver.status();
    // Precedes the check of curl's code: a 404 with a body is refused by on_body, so curl fails
    // too, yet the result must be Status with 404 and not Stream.
    if (receiver.head_complete() && (status < 200 || status > 299))
        return fail(TransferError{Failure::Status, {}, status});
    if (code != CURLE_OK) {
        const Failure kind = receiver.head_complete() ? Failure::Stream : Failure::Request;
        return fail(TransferError{kind, errors.message(code)});
    }
    // A 2xx answer without a body never reached on_body. The file is still created, empty, and the
    // result is 0.
    if (!receiver.tried_open()) {
        if (!receiver.open()) return fail(*receiver.failure);
        if (auto e = receiver.close()) return fail(TransferError{Failure::Flush, os_error(*e)});
    }
    if (close_error) return fail(TransferError{Failure::Flush, os_error(*close_error)});
    return receiver.written;
}

}  // namespace vo::commands::sidefx::transfer
