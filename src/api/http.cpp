/*
 * Sends HTTP requests through libcurl and turns the answers into Response values. Client::send
 * borrows an easy handle from the pool, sets it up from the request, and blocks in
 * curl_easy_perform while on_header, on_write and on_read work on one Transfer that lives on its
 * stack. on_header must see the status first, because on_write uses it to choose between the
 * caller's receiver and the buffered body. A failure after the head has arrived still returns a
 * Response, with body_error set; an earlier one returns a TransportError. body_text and
 * read_error_body then turn a finished Response into text.
 */
#include "api/http.hpp"

#include "foundation/http.hpp"
#include "foundation/utf8.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace vo::api::http {
namespace {

void global_init_once() {
    // curl's global setup has to be done before handles are used. call_once makes clients
    // constructed at the same time on other threads wait until it has finished.
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first, so std::equal never reads past the end of b. Folding covers ASCII
    // letters only and does not depend on the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // curl returns the head of the list, usually the same pointer as before. It is released before
    // reset, since reset would otherwise free the list just extended. On null the old list stays
    // owned here.
    if (next) {
        (void)list.release();
        list.reset(next);
    }
}

// State of one transfer shared with curl's callbacks.
struct Transfer {
    // Borrowed from the caller of send and used by the callbacks only while that call runs.
    const Request* request = nullptr;
    Response response;
    bool head_complete = false;  // the head of a final (non-1xx) answer has arrived
    std::uint64_t uploaded = 0;
    std::optional<std::string> read_error;
    bool receiver_stopped = false;

    // Only a 2xx body goes to the receiver. Other bodies are gathered in response.body, so an
    // error text does not end up in a caller's download.
    bool streaming() const {
        return request->on_body && response.status >= 200 && response.status < 300;
    }
};

// curl calls this once for each complete header line, the status line and the closing blank line
// included. Returning anything other than n would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a 1xx or a followed redirect): forget the last one.
        t->response.headers.clear();
        t->response.body.clear();
        t->head_complete = false;
        auto space = line.find(' ');
        t->response.status = 0;
        if (space != std::string_view::npos) {
            unsigned status = 0;
            // Reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404.
            // Without a space or digits the status stays 0.
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
            t->response.status = static_cast<std::uint16_t>(std::min(status, 999u));
        }
        return n;
    }
    std::string_view content = trim(line);
    // The blank line ends a head. After a 1xx answer the flag stays false, because the real answer
    // is still to come.
    if (content.empty()) {
        if (t->response.status >= 200) t->head_complete = true;
        return n;
    }
    auto colon = content.find(':');
    if (colon != std::string_view::npos) {
        // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value. Repeated
        // names are kept as separate entries in arrival order.
        t->response.headers.push_back(
            {std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
    }
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->streaming()) {
        if (!t->request->on_body(std::string_view(data, n))) {
            // Remembered because curl reports only a general write error; send uses it to choose
            // the message.
            t->receiver_stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    t->response.body.append(data, n);
    return n;
}

// Returning 0 tells curl that the upload is finished. A read error is kept in the Transfer, since
// the abort code carries no text. The progress count is of bytes handed to curl, not bytes the
// server has confirmed.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto got = t->request->body_source->read(buffer, size * count);
    if (!got) {
        t->read_error = got.error();
        return CURL_READFUNC_ABORT;
    }
    t->uploaded += *got;
    if (t->request->on_upload_progress) t->request->on_upload_progress(t->uploaded, t->request->body_source->length);
    return *got;
}

// Connect covers failures before a usable connection exists. curl uses the same timeout code for
// the connect limit and the total limit, so both become Timeout.
TransportErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
            return TransportErrorKind::Connect;
        default:
            return TransportErrorKind::Other;
    }
}

bool has_header(const Headers& headers, std::string_view name) { return find_header(headers, name).has_value(); }

// Lower-cased charset parameter of a Content-Type, or empty.
std::string charset_of(const Headers& headers) {
    auto type = find_header(headers, "content-type");
    if (!type) return {};
    std::string lower(*type);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto pos = lower.find("charset=");
    if (pos == std::string::npos) return {};
    // 8 is the length of "charset=". For text/html; charset="ISO-8859-1" the rest is cut at a
    // semicolon or blank and loses its quotes, giving iso-8859-1.
    std::string value = lower.substr(pos + 8);
    auto end = value.find_first_of("; \t");
    if (end != std::string::npos) value.resize(end);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    return value;
}

// Writes one code point as one to four bytes: six low bits in each continuation byte, the rest in
// the lead byte. For 0xE9, 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9. The value is not checked for
// being a valid code point.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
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

}  // namespace

// An easy handle may serve only one transfer at a time, so a handle leaves idle while in use. The
// mutex guards the list only, and transfers run in parallel.
struct Client::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                // The reset also clears the options of the last call, including pointers to that
                // call's locals such as its error buffer.
                curl_easy_reset(h);  // keeps the handle's live connections
                return h;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* h) {
        std::lock_guard lock(mutex);
        // This limits the handles kept, not the transfers running: after 20 simultaneous sends, 16
        // handles stay and 4 are closed.
        if (idle.size() < 16) idle.push_back(h);
        else curl_easy_cleanup(h);
    }
    // Only idle handles are freed here, and a running send still gives its handle back to this
    // pool, so a Client must outlive its sends.
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    global_init_once();
}

// Defined here because Pool is a complete type only in this file, and destroying the owned pool
// needs that.
Client::~Client() = default;

std::expected<Response, TransportError> Client::send(const Request& request) const {
    CURL* h = pool_->take();
    if (!h) return std::unexpected(TransportError{TransportErrorKind::Other, "could not create an HTTP handle", false});
    // Returns the handle on every way out of send. It is declared before the transfer state and
    // the header list, so it runs after they are destroyed.
    struct Release {
        Pool* pool;
        CURL* h;
        ~Release() { pool->give_back(h); }
    } release{pool_.get(), h};

    Transfer t;
    t.request = &request;
    // Starts empty so that a non-empty buffer later means curl wrote a message.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for timeouts, which would not work well with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.total_timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    // With zero redirects, following stays off and a 3xx answer is returned to the caller as it
    // is.
    if (options_.max_redirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    }
    if (options_.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
    // Both the first URL and redirect targets are limited to these schemes, so a redirect to a
    // file URL fails.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    // curl keeps the pointer to this list and does not copy it, so the list must live until the
    // transfer is over.
    Slist headers;
    for (const auto& header : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        append(headers, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // No "Expect: 100-continue" round trip, and no form content type that the
    // caller did not ask for.
    append(headers, "Expect:");
    if (!has_header(request.headers, "content-type")) append(headers, "Content-Type:");

    const std::string& method = request.method;
    // The body decides the curl mode and CURLOPT_CUSTOMREQUEST then changes only the verb. A
    // body_source takes precedence over body, and upload mode means PUT unless another method is
    // given.
    if (request.body_source) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->length));
        if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request.body || method == "POST") {
        // A POST without a body still needs a non-null pointer; with null, curl would ask the read
        // callback for the data.
        static const char kEmpty[] = "";
        const char* data = request.body ? request.body->data() : kEmpty;
        const auto size = request.body ? request.body->size() : 0;
        // The explicit size lets the body contain zero bytes. curl does not copy the data, so
        // request.body must stay unchanged during the call.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        // Tells curl to expect no body; changing only the verb to HEAD would leave it waiting for
        // one.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = static_cast<std::uint16_t>(status);
        return std::move(t.response);
    }

    std::string message;
    // The more specific causes come first, because a failed read or a stopped receiver reaches
    // curl only as a callback error.
    if (t.read_error) message = *t.read_error;
    else if (t.receiver_stopped) message = "the transfer was cancelled";
    else if (errbuf[0] != '\0') message = errbuf;
    else message = curl_easy_strerror(code);

    // The caller keeps the status, the headers and any buffered part of the body, so body_error
    // has to be checked before the body is taken as complete.
    if (t.head_complete) {
        t.response.body_error = std::move(message);
        return std::move(t.response);
    }
    long request_size = 0;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The last value is true once request bytes were sent or curl was ready to send them. A
    // refused connection leaves both at zero and gives false.
    return std::unexpected(TransportError{classify(code), std::move(message), request_size > 0 || pretransfer > 0});
}

// Returns the first match. The view points into headers and is valid only while that list is
// unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& header : headers)
        if (iequals(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

std::string body_text(const Response& response) {
    const std::string charset = charset_of(response.headers);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii") {
        std::string out;
        out.reserve(response.body.size());
        // In Latin-1 each byte value is its code point, so byte 0xE9 comes out as the two bytes C3
        // A9. Any other charset, or none, is read as UTF-8 below.
        for (unsigned char c : response.body) put_utf8(out, c);
        return out;
    }
    return foundation::utf8::from_lossy(response.body);
}

std::string read_error_body(const Response& response) {
    // When the body broke off, the helper gets a reader that fails at once with the stored
    // message; the partial body is not passed on.
    if (response.body_error)
        return foundation::http::read_error_body(
            response.status, [&]() -> std::expected<std::string, std::string> {
                return std::unexpected(*response.body_error);
            });
    return body_text(response);
}

}  // namespace vo::api::http
