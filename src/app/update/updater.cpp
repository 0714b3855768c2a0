/*
 * Finds a newer release, downloads its package and puts it in place of the install target. A check
 * stores the manifest's url and signature under a new handle; download and install look that
 * handle up, mark it busy, work on a copy outside the lock and then hand it back with the package
 * path, if one is kept. Package bytes flow from curl into a .part file and the signature check,
 * and the file is renamed to .update only when that check passes. An install needs that file and
 * checks its bytes again while copying.
 */
#include "app/update/updater.hpp"

#include "app/update/minisign.hpp"
#include "foundation/io/atomic_file.hpp"
#include "foundation/io/file_read.hpp"
#include "foundation/io/file_write.hpp"
#include "foundation/io/unique_fd.hpp"
#include "foundation/io/write_all.hpp"
#include "foundation/json/bounded_parse.hpp"
#include "foundation/log/log.hpp"
#include "foundation/net/curl.hpp"
#include "foundation/net/http_text.hpp"
#include "quarn/core/registry/http_client.hpp"
#include "quarn/package/semver.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <limits>

namespace vo::app::update {

namespace curl = vo::foundation::curl;
namespace log = vo::foundation::log;
using quarn::package::SemVer;

namespace {

constexpr std::string_view kTarget = "vostrelle_desktop_lib::updater";
constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// A manifest is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// Progress is reported in steps of at least this many bytes, so a large
// package does not flood the page with events.
constexpr std::uint64_t kProgressStep = 64 * 1024;

// Takes the error number as an argument, so a caller can save errno before other calls change it.
std::string os_error(std::string_view verb, const std::filesystem::path& path, int error) {
    return std::string(verb) + " " + path.string() + ": " + std::strerror(error);
}

// Only the product's https endpoints are asked, and plain http on this
// machine's loopback interface (a development or test server).
bool allowed_url(std::string_view url) {
    return url.starts_with("https://") || quarn::core::http::is_loopback_http(url);
}

// Without a total, the transfer has no overall deadline: the check passes 30 seconds, the package
// download passes none and relies on a stall limit instead.
curl::Settings settings_for(std::optional<std::chrono::milliseconds> total) {
    curl::Settings s;
    s.connect_timeout = kConnectTimeout;
    s.total_timeout = total;
    s.user_agent = "vostrelle-desktop-updater";
    return s;
}

// An https request never follows a redirect to plain http.
void keep_https(CURL* handle, std::string_view url) {
    // Curl applies this to redirects only, not to the first request. A loopback http URL skips it,
    // so a local test server may redirect to plain http.
    if (url.starts_with("https://")) curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

// Drops one leading "v", so "v1.4.0" and "1.4.0" compare as equal. The stripped text is used for
// comparing only; the page is shown the version as the manifest wrote it.
std::optional<SemVer> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    return SemVer::parse(text);
}

// A member of the wrong type counts as absent. A numeric "notes" therefore just leaves the notes
// out, while a numeric "version" makes read_manifest refuse the manifest.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Collects the manifest in memory under a size cap. The flag tells ask_endpoint that the cap, and
// not the network, ended the transfer.
class ManifestReceiver final : public curl::Receiver {
public:
    std::string body;
    bool too_large = false;

protected:
    void on_answer() override { body.clear(); }
    bool on_body(std::string_view piece) override {
        // Tested before appending, so the body never grows past the cap: with 1,048,000 bytes
        // held, a piece of 576 still fits and one of 577 is refused.
        if (body.size() + piece.size() > kMaxManifestBytes) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    }
};

struct Offer {
    std::string version;
    std::optional<std::string> date, notes;
    std::string url, signature;
};

// The manifest as the endpoint answers it: the version, "pub_date" and
// "notes", with the package's "url" and "signature" either under
// "platforms" → "<target>-<arch>" or at the top level.
std::expected<Offer, std::string> read_manifest(std::string_view text, std::string_view platform) {
    auto parsed = foundation::json::parse_bounded(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("The update manifest is not JSON"));
    auto& doc = *parsed;
    Offer offer;
    auto version = text_member(doc, "version");
    if (!version) return std::unexpected(std::string("The update manifest has no version"));
    offer.version = *version;
    offer.date = text_member(doc, "pub_date");
    offer.notes = text_member(doc, "notes");
    // Points into doc, which lives until the return; the offer takes copies of the strings, so
    // nothing in it refers to the parsed document.
    const nlohmann::json* package = &doc;
    // Once "platforms" is an object, it alone decides: a missing entry for this platform is an
    // error, even if the top level has a url and signature. The top level is used only when
    // "platforms" is absent or not an object.
    if (auto platforms = doc.find("platforms"); platforms != doc.end() && platforms->is_object()) {
        auto entry = platforms->find(std::string(platform));
        if (entry == platforms->end() || !entry->is_object())
            return std::unexpected("The update manifest has no package for " + std::string(platform));
        package = &*entry;
    }
    auto url = text_member(*package, "url");
    auto signature = text_member(*package, "signature");
    if (!url || !signature) return std::unexpected(std::string("The update manifest has no package url or signature"));
    offer.url = *url;
    offer.signature = *signature;
    return offer;
}

// Has three outcomes: an error, which lets check() try the next endpoint; an empty optional,
// meaning the endpoint answered that it has nothing; or an offer, whose version has not yet been
// compared with the current one.
std::expected<std::optional<Offer>, std::string> ask_endpoint(const std::string& url, std::string_view platform) {
    if (!allowed_url(url)) return std::unexpected("The update endpoint must use https: " + url);
    auto handle = curl::make_easy();
    if (!handle) return std::unexpected(std::string("Could not start the update check"));
    curl::ErrorBuffer errors;
    curl::set_common(handle.get(), url, settings_for(kCheckTimeout), errors);
    keep_https(handle.get(), url);
    curl::Slist headers;
    curl::append_header(headers, "Accept", "application/json");
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    ManifestReceiver receiver;
    curl::attach(handle.get(), receiver);
    const CURLcode code = curl_easy_perform(handle.get());
    // Looked at before curl's code, because refusing a piece also makes the transfer fail and the
    // general message would hide the reason.
    if (receiver.too_large) return std::unexpected(std::string("The update manifest is too large"));
    if (code != CURLE_OK) return std::unexpected("The update check failed: " + errors.message(code));
    const auto status = receiver.status();
    // 204: the endpoint has nothing for this version.
    if (status == 204) return std::optional<Offer>{};
    if (status < 200 || status > 299)
        return std::unexpected("The update check failed with status " + foundation::http::status_text(status));
    auto offer = read_manifest(receiver.body, platform);
    if (!offer) return std::unexpected(offer.error());
    return std::optional<Offer>(std::move(*offer));
}

// Writes the package to `fd`, feeds the signature check and reports progress.
class PackageReceiver final : public curl::Receiver {
public:
    // Keeps references to the check and the sink and borrows the descriptor, so all three must
    // outlive the receiver. In fetch_package they do, as the receiver is a local declared after
    // them.
    PackageReceiver(int fd, SignatureCheck& check, const EventSink& sink) : fd_(fd), check_(check), sink_(sink) {}

    std::optional<std::string> write_error;
    std::string error_body;

    // Sends what is left below the step size. For 100,000 bytes arriving in pieces of 16,384, the
    // fourth piece reaches 65,536 and is reported at once; the remaining 34,464 are reported here.
    // Calling start() first gives an empty package its Started event too.
    void finish_progress() {
        start();
        if (pending_ > 0) sink_({DownloadEvent::Kind::Progress, std::nullopt, pending_});
        pending_ = 0;
    }

protected:
    void on_answer() override {
        // A length noted for an earlier answer, such as a redirect, must not be announced as the
        // package's size.
        content_length_.reset();
        error_body.clear();
    }
    void on_field(std::string_view name, std::string_view value) override {
        // The length is compared first because the view need not end in a null byte; 14 is the
        // length of "content-length", and header names ignore case.
        if (name.size() != 14 || strncasecmp(name.data(), "content-length", 14) != 0) return;
        std::uint64_t n = 0;
        for (char c : value) {
            // Anything but digits leaves the length unknown, and the page then gets a null
            // contentLength. Progress counts the bytes received and does not depend on this value.
            if (c < '0' || c > '9') return;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        content_length_ = n;
    }
    bool on_body(std::string_view piece) override {
        // The body of an error answer reaches neither the file nor the signature check. Returning
        // true lets the transfer run to its end, so fetch_package can report the status instead of
        // a curl error.
        if (status() < 200 || status() > 299) {
            if (error_body.size() < 4096) error_body.append(piece.substr(0, 4096 - error_body.size()));
            return true;
        }
        start();
        if (auto written = foundation::write_all(fd_, piece); !written) {
            // errno has to be read straight after the failed write, before another call can
            // overwrite it.
            write_error = std::strerror(errno);
            return false;
        }
        // Fed only after the write succeeded and in the order received, so the check covers the
        // same bytes as the file.
        check_.update(piece);
        pending_ += piece.size();
        if (pending_ >= kProgressStep) {
            sink_({DownloadEvent::Kind::Progress, std::nullopt, pending_});
            pending_ = 0;
        }
        return true;
    }

private:
    // Runs its body once, on the first successful piece or from finish_progress. By then the
    // headers are in, so the length is known if the server gave one, and an error answer never
    // produces a Started event.
    void start() {
        if (started_) return;
        started_ = true;
        sink_({DownloadEvent::Kind::Started, content_length_, 0});
    }

    int fd_;
    SignatureCheck& check_;
    const EventSink& sink_;
    std::optional<std::uint64_t> content_length_;
    std::uint64_t pending_ = 0;
    bool started_ = false;
};

// Succeeds only when the whole body is in the file and synced. It does not judge the signature:
// the caller must still call finish() on the check, and it also removes the file on failure.
std::expected<void, std::string> fetch_package(const std::string& url, const std::filesystem::path& file,
                                               SignatureCheck& check, const EventSink& sink) {
    if (!allowed_url(url)) return std::unexpected("The update package must be served over https: " + url);
    // Truncating matters because handles start at 1 in each process, so a .part file left by an
    // interrupted run can have the same name.
    auto opened = foundation::open_for_writing(file, foundation::Existing::Truncate, 0600);
    if (!opened) return std::unexpected("Could not create " + file.string() + ": " + opened.error().message());
    const foundation::UniqueFd fd = std::move(*opened);
    auto handle = curl::make_easy();
    if (!handle) return std::unexpected(std::string("Could not start the update download"));
    curl::ErrorBuffer errors;
    curl::set_common(handle.get(), url, settings_for(std::nullopt), errors);
    keep_https(handle.get(), url);
    // No overall limit for a large package, but a stalled one ends.
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, a transfer averaging under 1 byte per second for 60 seconds
    // is ended.
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    PackageReceiver receiver(fd.get(), check, sink);
    curl::attach(handle.get(), receiver);
    const CURLcode code = curl_easy_perform(handle.get());
    // The local write error comes first, since a refused piece also shows up as a curl failure and
    // would read like a network problem.
    if (receiver.write_error)
        return std::unexpected("Could not write the update to " + file.string() + ": " + *receiver.write_error);
    if (code != CURLE_OK) return std::unexpected("The update download failed: " + errors.message(code));
    const auto status = receiver.status();
    if (status < 200 || status > 299)
        return std::unexpected("The update download failed with status " + foundation::http::status_text(status));
    // Synced before the last progress is sent and before the caller renames the file, so a full or
    // failing disk is noticed while the package can still be refused.
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error("Could not write", file, errno));
    receiver.finish_progress();
    return {};
}

// Copies the checked package over `target` through the one replacing writer:
// a sibling made in the target's folder and one rename, the file and its
// folder synced. The new AppImage keeps what the writer keeps of any file it
// replaces (its bits, its group where this process may, its owner as root;
// never setuid or setgid). The bytes written are checked against the
// signature once more before the rename.
std::expected<void, std::string> replace_target(const std::filesystem::path& package,
                                                const std::filesystem::path& target, const PublicKey& key,
                                                const Signature& signature) {
    // Through the one reader: a FIFO or a link swapped in at the package's name
    // is refused at once instead of holding the update.
    auto opened =
        foundation::open_regular_file(package, std::numeric_limits<std::size_t>::max(), foundation::Links::Refuse);
    if (!opened) return std::unexpected("Could not open " + package.string() + ": " + opened.error().message());
    const foundation::UniqueFd in = std::move(opened->fd);
    // What stopped the copy, where the writer's own error would not say it.
    std::optional<std::string> stopped;
    // Fills the writer's temporary file. Returning an error makes the replacement fail and leaves
    // the target as it was; the check is created inside, so it starts fresh and sees each byte
    // that is written.
    auto copy = [&](int out) -> std::error_code {
        SignatureCheck check(key, signature);
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because building the message below may change errno.
                const int error = errno;
                stopped = os_error("Could not read", package, error);
                return {error, std::generic_category()};
            }
            if (n == 0) break;
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            check.update(piece);
            // Leaves `stopped` empty on purpose: the writer's own error already carries this code,
            // and the message built at the end names the target.
            if (!foundation::write_all(out, piece)) return {errno, std::generic_category()};
        }
        if (auto ok = check.finish(); !ok) {
            stopped = ok.error();
            // The code only serves to stop the writer; the text the user gets is the signature
            // error kept in `stopped`.
            return std::make_error_code(std::errc::operation_canceled);
        }
        return {};
    };
    namespace af = foundation::atomic_file;
    auto replaced = af::replace_file_with(target, copy,
                                          {.mode = 0755,
                                           .parents = af::Parents::MustExist,
                                           .existing = af::ExistingTarget::KeepItsOwnershipAndMode,
                                           .sync = true});
    if (replaced) return {};
    if (stopped) return std::unexpected(std::move(*stopped));
    // Tells a failed final rename from a failure in an earlier step, such as creating or filling
    // the temporary file.
    const auto verb = replaced.error().step == af::Step::Commit ? "Could not replace" : "Could not write";
    return std::unexpected(os_error(verb, target, replaced.error().code.value()));
}

}  // namespace

std::string event_json(const DownloadEvent& event) {
    switch (event.kind) {
        case DownloadEvent::Kind::Started: {
            // An unknown length is sent as null, so the page finds the key in each Started event.
            nlohmann::json length = event.content_length ? nlohmann::json(*event.content_length) : nlohmann::json();
            return nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", length}}}}.dump();
        }
        case DownloadEvent::Kind::Progress:
            return nlohmann::json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}}.dump();
        case DownloadEvent::Kind::Finished: break;
    }
    return R"({"event":"Finished"})";
}

// Replaces each placeholder wherever it occurs. With linux, x86_64 and 1.4.0,
// "/{{target}}-{{arch}}/{{current_version}}" becomes "/linux-x86_64/1.4.0".
std::string fill_endpoint(std::string_view url_template, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
    struct Placeholder {
        std::string_view plain, encoded, value;
    };
    const Placeholder placeholders[] = {
        {"{{target}}", "%7B%7Btarget%7D%7D", target},
        {"{{arch}}", "%7B%7Barch%7D%7D", arch},
        {"{{current_version}}", "%7B%7Bcurrent_version%7D%7D", current_version},
    };
    std::string url(url_template);
    for (const auto& p : placeholders) {
        for (auto name : {p.plain, p.encoded}) {
            // The search resumes behind the inserted value, so a value containing its own
            // placeholder cannot make the loop run forever. In "/{{target}}" the match is at 1,
            // five characters replace ten, and the search goes on at 6.
            for (auto at = url.find(name); at != std::string::npos; at = url.find(name, at + p.value.size()))
                url.replace(at, name.size(), p.value);
        }
    }
    return url;
}

// Fixed when the program is built, not asked of the machine. A manifest's "platforms" key must
// match the target and this name joined by a dash, as in "linux-x86_64".
std::string_view this_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

Updater::Updater(Options options) : options_(std::move(options)) {}

// The first endpoint that answers decides, even if it has nothing newer; later ones are asked only
// after a failure. An offer with an unreadable version also ends the check with an error. If all
// endpoints fail, the last one's error is returned.
std::expected<std::optional<Update>, std::string> Updater::check() {
    auto current = parse_version(options_.current_version);
    if (!current) return std::unexpected("The current version is not a semantic version: " + options_.current_version);
    if (options_.endpoints.empty()) return std::unexpected(std::string("No update endpoint is configured"));
    const std::string platform = options_.target + "-" + options_.arch;
    std::string last_error;
    for (const auto& endpoint : options_.endpoints) {
        const auto url = fill_endpoint(endpoint, options_.target, options_.arch, options_.current_version);
        auto offer = ask_endpoint(url, platform);
        if (!offer) {
            log::warn(kTarget, "Update endpoint {} failed: {}", log::escape_line(url), offer.error());
            last_error = offer.error();
            continue;
        }
        if (!*offer) return std::optional<Update>{};
        auto version = parse_version((*offer)->version);
        if (!version) return std::unexpected("The update's version is not a semantic version: " + (*offer)->version);
        // Equal or older versions count as up to date: with 1.4.0 running, offers of v1.4.0 and
        // 1.3.9 both yield none, while 1.4.1 goes on to get a handle.
        if (quarn::package::compare_precedence(*version, *current) <= 0) return std::optional<Update>{};
        // Taken only now, so a slow endpoint does not block downloads and installs that need the
        // table.
        std::lock_guard lock(mutex_);
        Found found;
        found.update =
            Update{next_rid_++, options_.current_version, (*offer)->version, (*offer)->date, (*offer)->notes};
        found.url = (*offer)->url;
        found.signature = (*offer)->signature;
        // Copied before the entry is moved into the table, since it is still needed for the key
        // and the return value.
        const Update update = found.update;
        found_[update.rid] = std::move(found);
        return std::optional<Update>(update);
    }
    return std::unexpected(last_error);
}

// Returns a copy, so the caller can read the url and signature without holding the lock for a
// whole download. Each success must be matched by one give_back, or the handle stays busy and
// later calls are refused.
std::expected<Updater::Found, std::string> Updater::take(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto it = found_.find(rid);
    if (it == found_.end()) return std::unexpected("Unknown update handle " + std::to_string(rid));
    if (it->second.busy) return std::unexpected(std::string("This update is already being downloaded or installed"));
    it->second.busy = true;
    return it->second;
}

// Overwrites the stored package path as well as the mark, so a caller that wants to keep the
// package must pass its path again.
void Updater::give_back(std::uint32_t rid, std::optional<std::filesystem::path> package) {
    std::lock_guard lock(mutex_);
    auto it = found_.find(rid);
    if (it == found_.end()) return;
    it->second.busy = false;
    it->second.package = std::move(package);
}

std::expected<void, std::string> Updater::download(std::uint32_t rid, const EventSink& on_event) {
    // Decoded before the handle is taken, so a bad key can return without giving anything back.
    // Each return after take() has to go through done().
    auto key = PublicKey::decode(options_.pubkey);
    if (!key) return std::unexpected(key.error());
    auto found = take(rid);
    if (!found) return std::unexpected(found.error());
    auto done = [&](std::optional<std::filesystem::path> package) { give_back(rid, std::move(package)); };
    auto signature = Signature::decode(found->signature);
    if (!signature) {
        done(std::nullopt);
        return std::unexpected(signature.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(options_.download_dir, ec);
    if (ec) {
        done(std::nullopt);
        return std::unexpected(os_error("Could not create", options_.download_dir, ec.value()));
    }
    // Both names lie in the same folder, which lets the rename below work without copying. The
    // .update name is given only to a package that passed its check.
    const auto part = options_.download_dir / ("vostrelle-desktop-" + std::to_string(rid) + ".part");
    const auto package = options_.download_dir / ("vostrelle-desktop-" + std::to_string(rid) + ".update");
    SignatureCheck check(*key, *signature);
    auto fetched = fetch_package(found->url, part, check, on_event);
    // The signature is judged only for a complete download; otherwise the fetch error is carried
    // on, so a broken connection is not reported as a bad signature.
    auto checked = fetched ? check.finish() : std::expected<void, std::string>(std::unexpected(fetched.error()));
    if (fetched && !checked) {
        // A package whose signature fails is never kept, so nothing can run it.
        log::error(kTarget, "Update {} refused: {}", log::escape_line(found->update.version), checked.error());
        checked = std::unexpected("The update was refused and deleted: " + checked.error());
    }
    if (checked && ::rename(part.c_str(), package.c_str()) != 0)
        checked = std::unexpected(os_error("Could not keep", package, errno));
    if (!checked) {
        // Reached for a failed fetch, signature or rename alike. The removal's own error is
        // ignored, so the first cause is what the caller sees.
        std::filesystem::remove(part, ec);
        done(std::nullopt);
        return std::unexpected(checked.error());
    }
    on_event({DownloadEvent::Kind::Finished, std::nullopt, 0});
    done(package);
    return {};
}

// Needs an earlier successful download of the same handle. From take() on, failures are gathered
// in `result` instead of returned, so the single give_back at the end is always reached.
std::expected<void, std::string> Updater::install(std::uint32_t rid) {
    if (!options_.install_target)
        return std::unexpected(std::string(
            "This installation cannot update itself: only the AppImage can be replaced in place. Install the new "
            "version through your package manager or download it from the Vostrelle website."));
    auto key = PublicKey::decode(options_.pubkey);
    if (!key) return std::unexpected(key.error());
    auto found = take(rid);
    if (!found) return std::unexpected(found.error());
    std::expected<void, std::string> result;
    auto signature = Signature::decode(found->signature);
    if (!found->package) {
        result = std::unexpected(std::string("The update has not been downloaded yet"));
    } else if (!signature) {
        result = std::unexpected(signature.error());
    } else {
        std::error_code ec;
        // Resolves symbolic links, so the rename replaces the real file and a link pointing to it
        // stays a link. It also fails if the target does not exist.
        auto target = std::filesystem::canonical(*options_.install_target, ec);
        if (ec) {
            result = std::unexpected(os_error("Could not find", *options_.install_target, ec.value()));
        } else {
            result = replace_target(*found->package, target, *key, *signature);
            if (result) {
                log::info(kTarget, "Installed version {} into {}", log::escape_line(found->update.version),
                          log::escape_line(target.string()));
                std::filesystem::remove(*found->package, ec);
                // Clearing the copy's path makes give_back store none, and a second install of
                // this handle then asks for a new download.
                found->package.reset();
            }
        }
    }
    // After a failure the path is still set, so the install can be tried again without downloading
    // the package anew.
    give_back(rid, found->package);
    return result;
}

std::expected<void, std::string> Updater::download_and_install(std::uint32_t rid, const EventSink& on_event) {
    if (!can_install()) return install(rid);  // refuses before anything is downloaded
    // The handle is given back when download() returns and taken again by install(), which finds
    // the package through the stored path.
    if (auto downloaded = download(rid, on_event); !downloaded) return downloaded;
    return install(rid);
}

}  // namespace vo::app::update
