#include "api/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace vo::api::http {
namespace {

void global_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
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
    if (next) {
        (void)list.release();
        list.reset(next);
    }
}

// State of one transfer shared with curl's callbacks.
struct Transfer {
    const Request* request = nullptr;
    Response response;
    bool head_complete = false;  // the head of a final (non-1xx) answer has arrived
    std::uint64_t uploaded = 0;
    std::optional<std::string> read_error;
    bool receiver_stopped = false;

    bool streaming() const {
        return request->on_body && response.status >= 200 && response.status < 300;
    }
};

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
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
            t->response.status = static_cast<std::uint16_t>(std::min(status, 999u));
        }
        return n;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
        if (t->response.status >= 200) t->head_complete = true;
        return n;
    }
    auto colon = content.find(':');
    if (colon != std::string_view::npos) {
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
            t->receiver_stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    t->response.body.append(data, n);
    return n;
}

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
    std::string value = lower.substr(pos + 8);
    auto end = value.find_first_of("; \t");
    if (end != std::string::npos) value.resize(end);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    return value;
}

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

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0, min = 0;
        if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
        else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
        else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
        bool ok = len > 0 && i + len <= in.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            // Skip the continuation bytes of the broken sequence as one replacement.
            while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

}  // namespace

struct Client::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                curl_easy_reset(h);  // keeps the handle's live connections
                return h;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* h) {
        std::lock_guard lock(mutex);
        if (idle.size() < 16) idle.push_back(h);
        else curl_easy_cleanup(h);
    }
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    global_init_once();
}

Client::~Client() = default;

std::expected<Response, TransportError> Client::send(const Request& request) const {
    CURL* h = pool_->take();
    if (!h) return std::unexpected(TransportError{TransportErrorKind::Other, "could not create an HTTP handle", false});
    struct Release {
        Pool* pool;
        CURL* h;
        ~Release() { pool->give_back(h); }
    } release{pool_.get(), h};

    Transfer t;
    t.request = &request;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.total_timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    if (options_.max_redirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    }
    if (options_.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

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
    if (request.body_source) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->length));
        if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request.body || method == "POST") {
        static const char kEmpty[] = "";
        const char* data = request.body ? request.body->data() : kEmpty;
        const auto size = request.body ? request.body->size() : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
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
    if (t.read_error) message = *t.read_error;
    else if (t.receiver_stopped) message = "the transfer was cancelled";
    else if (errbuf[0] != '\0') message = errbuf;
    else message = curl_easy_strerror(code);

    if (t.head_complete) {
        t.response.body_error = std::move(message);
        return std::move(t.response);
    }
    long request_size = 0;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return std::unexpected(TransportError{classify(code), std::move(message), request_size > 0 || pretransfer > 0});
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& header : headers)
        if (iequals(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_text(std::uint16_t status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string body_text(const Response& response) {
    const std::string charset = charset_of(response.headers);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii") {
        std::string out;
        out.reserve(response.body.size());
        for (unsigned char c : response.body) put_utf8(out, c);
        return out;
    }
    return utf8_lossy(response.body);
}

std::string read_error_body(const Response& response) {
    if (response.body_error)
        return fmt::format("(could not read response body: {}, status was {})", *response.body_error,
                           status_text(response.status));
    return body_text(response);
}

}  // namespace vo::api::http
