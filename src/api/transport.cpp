/*
 * Performs one HTTP exchange per call on a libcurl handle taken from the client's pool, blocking
 * until it ends. The send method translates the request into curl options, while a per-call
 * Transfer object feeds the upload and gathers status, headers and body through curl's callbacks.
 * The outcome turns on whether an answer head was completed: before that a failure is a
 * TransportError, after it the caller gets a Response whose body_error is set. The text helpers
 * then decode a collected body by its declared character set.
 */
#include "api/transport.hpp"

#include "foundation/net/curl.hpp"
#include "foundation/net/http_text.hpp"
#include "foundation/text/utf8.hpp"

#include <algorithm>

namespace vo::api::http {
namespace {

namespace curl = foundation::curl;

bool iequals(std::string_view a, std::string_view b) {
    // The size test must come first, because this form of std::equal reads as many characters from
    // b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Adding 32 turns 'A' (65) into 'a' (97); bytes outside A to Z stay as they are,
               // whatever the locale.
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// State of one transfer shared with curl's callbacks.
class Transfer : public curl::Receiver {
public:
    explicit Transfer(const Request& request) : request_(request) {}

    Response response;
    std::uint64_t uploaded = 0;
    // Keeps the body source's own error text, since curl itself only learns that the callback
    // aborted.
    std::optional<std::string> read_error;
    bool receiver_stopped = false;

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const auto& request = t->request_;
        auto got = request.body_source->read(buffer, size * count);
        if (!got) {
            // The text is stored before aborting so that send can report it instead of curl's
            // generic message.
            t->read_error = got.error();
            return CURL_READFUNC_ABORT;
        }
        t->uploaded += *got;
        // Progress is reported with the running total; a read that returns 0 at the end repeats
        // the last total.
        if (request.on_upload_progress) request.on_upload_progress(t->uploaded, request.body_source->length);
        return *got;
    }

protected:
    void on_answer() override {
        // One transfer can bring several answers, for example a redirect and then its target, so
        // what an earlier one left is dropped.
        response.headers.clear();
        response.body.clear();
        response.status = status();
    }

    void on_field(std::string_view name, std::string_view value) override {
        response.headers.push_back({std::string(name), std::string(value)});
    }

    bool on_body(std::string_view piece) override {
        // The status was set when this answer began, so a 404 still lands in response.body even
        // when the caller supplied a receiver.
        if (request_.on_body && response.status >= 200 && response.status < 300) {
            if (!request_.on_body(piece)) {
                receiver_stopped = true;
                return false;
            }
            return true;
        }
        response.body.append(piece);
        return true;
    }

private:
    // Held by reference, so the request must outlive the transfer; send keeps both alive for the
    // whole exchange.
    const Request& request_;
};

TransportErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return TransportErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR: return TransportErrorKind::Connect;
        default: return TransportErrorKind::Other;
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
    // The offset 8 is the length of "charset=". For the header text/html; Charset="UTF-8"; x=1
    // this leaves "utf-8"; x=1 with its quotes, the cut at the semicolon leaves "utf-8", and
    // removing the quotes gives utf-8.
    std::string value = lower.substr(pos + 8);
    auto end = value.find_first_of("; \t");
    if (end != std::string::npos) value.resize(end);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    return value;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<curl::HandlePool>()) {}

// Defined here because the header only forward-declares HandlePool, and unique_ptr needs the
// complete type to destroy it.
Client::~Client() = default;

std::expected<Response, TransportError> Client::send(const Request& request) const {
    auto lease = pool_->take();
    if (!lease)
        return std::unexpected(TransportError{TransportErrorKind::Other, "could not create an HTTP handle", false});
    CURL* h = lease.get();

    Transfer t(request);
    curl::ErrorBuffer errors;
    // A request's total_timeout replaces the client's limit; leaving it unset falls back to the
    // client's and does not mean unlimited.
    curl::set_common(h, request.url,
                     {.connect_timeout = options_.connect_timeout,
                      .total_timeout = request.total_timeout ? request.total_timeout : options_.total_timeout,
                      .max_redirects = options_.max_redirects,
                      .user_agent = options_.user_agent},
                     errors);
    curl::attach(h, t);
    // The path goes out as built: libcurl would otherwise collapse "/./" and
    // "/../", and an encoded value must never change which resource is named.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);

    curl::Slist headers;
    for (const auto& header : request.headers) curl::append_header(headers, header.name, header.value);
    // No "Expect: 100-continue" round trip, and no form content type that the
    // caller did not ask for.
    curl::append(headers, "Expect:");
    // A header name with nothing after the colon makes libcurl leave that header out.
    if (!has_header(request.headers, "content-type")) curl::append(headers, "Content-Type:");

    const std::string& method = request.method;
    // The branch order decides precedence: a streamed body wins over a collected one, and a POST
    // without either still sends an empty body.
    if (request.body_source) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->length));
        // Upload mode sends PUT by itself, so another method only replaces the word on the request
        // line.
        if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request.body || method == "POST") {
        static const char kEmpty[] = "";
        // A null pointer here would make libcurl ask the read callback for data, hence the static
        // empty string. The bytes are not copied, so they must stay in place until the transfer
        // ends.
        const char* data = request.body ? request.body->data() : kEmpty;
        const auto size = request.body ? request.body->size() : 0;
        // The explicit size lets the body contain zero bytes; without it libcurl would measure the
        // data with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        // Without this option curl would wait for a body that a HEAD answer never carries.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // libcurl keeps only the pointer to the list, so the list must live until the transfer has
    // finished.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) {
        t.response.status = static_cast<std::uint16_t>(curl::response_code(h));
        return std::move(t.response);
    }

    std::string message;
    // A failed read and a cancelled receiver both reach curl as callback errors, so the recorded
    // cause is preferred over curl's text.
    if (t.read_error) message = *t.read_error;
    else if (t.receiver_stopped) message = "the transfer was cancelled";
    else message = errors.message(code);

    // From here on the status and headers are usable, so a broken body is no transport error; the
    // caller must look at body_error before relying on the body.
    if (t.head_complete()) {
        t.response.body_error = std::move(message);
        return std::move(t.response);
    }
    // Both values start at zero and stay there when the connection is refused, giving request_sent
    // = false. A timeout while waiting for the answer has a positive request size and gives true.
    long request_size = 0;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return std::unexpected(TransportError{classify(code), std::move(message), request_size > 0 || pretransfer > 0});
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    // The view returned points into the headers passed in and is valid only while they are
    // unchanged; with duplicate names the first one wins.
    for (const auto& header : headers)
        if (iequals(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

std::string body_text(const Response& response) {
    const std::string charset = charset_of(response.headers);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii") {
        std::string out;
        out.reserve(response.body.size());
        // Each Latin-1 byte equals its code point, so 0xE9 becomes U+00E9, the two bytes C3 A9.
        // The cast keeps bytes above 127 from turning negative where char is signed.
        for (const char c : response.body) foundation::utf8::append(out, static_cast<unsigned char>(c));
        return out;
    }
    // A charset outside the list above is also decoded as UTF-8.
    return foundation::utf8::from_lossy(response.body);
}

std::string read_error_body(const Response& response) {
    if (response.body_error)
        return foundation::http::read_error_body(response.status, [&]() -> std::expected<std::string, std::string> {
            return std::unexpected(*response.body_error);
        });
    return body_text(response);
}

}  // namespace vo::api::http
