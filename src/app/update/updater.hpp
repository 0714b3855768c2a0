#pragma once
// The application's self-update: asks the update endpoint whether a newer
// version exists, downloads its package while checking the package's minisign
// signature, and replaces the running AppImage with it.
//
//   Updater updater(options);
//   auto found = updater.check();                      // none: up to date
//   updater.download(found->rid, on_event);            // Started, Progress…, Finished
//   updater.install(found->rid);                       // only with an install target
//
// Nothing is installed that has not passed the signature check: a package
// whose signature fails is deleted, and the install checks the bytes it writes
// once more.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vo::app::update {

struct Options {
    // URL templates, tried in order; "{{target}}", "{{arch}}" and
    // "{{current_version}}" (also percent-encoded) are filled in. Only https
    // endpoints, or http on the loopback interface, are asked.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public-key file that packages are checked against.
    std::string pubkey;
    std::string current_version;
    std::string target = "linux";
    std::string arch;
    // Where packages are downloaded to before they are installed.
    std::filesystem::path download_dir;
    // The file an install replaces (the running AppImage); none: this
    // installation cannot update itself and every install is refused.
    std::optional<std::filesystem::path> install_target;
};

// A newer version the endpoint offers, known by its handle `rid`.
struct Update {
    std::uint32_t rid = 0;
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
};

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started: when the server said
    std::uint64_t chunk_length = 0;               // Progress
};
using EventSink = std::function<void(const DownloadEvent&)>;

// The page's form: {"event":"Started","data":{"contentLength":…}},
// {"event":"Progress","data":{"chunkLength":…}}, {"event":"Finished"}.
[[nodiscard]] std::string event_json(const DownloadEvent& event);

// The "{{…}}" placeholders of an endpoint filled in, plain and percent-encoded.
[[nodiscard]] std::string fill_endpoint(std::string_view url_template, std::string_view target, std::string_view arch,
                                        std::string_view current_version);

// The processor architecture as update manifests name it ("x86_64", "aarch64").
[[nodiscard]] std::string_view this_arch();

class Updater {
public:
    explicit Updater(Options options);

    // The newer version, or none when the endpoint has nothing newer (204, or
    // a version not above the current one).
    [[nodiscard]] std::expected<std::optional<Update>, std::string> check();
    // Downloads the package into the download folder and checks its signature.
    [[nodiscard]] std::expected<void, std::string> download(std::uint32_t rid, const EventSink& on_event);
    // Replaces the install target with the downloaded package in one rename.
    [[nodiscard]] std::expected<void, std::string> install(std::uint32_t rid);
    [[nodiscard]] std::expected<void, std::string> download_and_install(std::uint32_t rid, const EventSink& on_event);

    [[nodiscard]] bool can_install() const { return options_.install_target.has_value(); }

private:
    struct Found {
        Update update;
        std::string url;
        std::string signature;
        std::optional<std::filesystem::path> package;  // downloaded and checked
        bool busy = false;
    };
    // Marks the update busy for one download or install; the error names why not.
    std::expected<Found, std::string> take(std::uint32_t rid);
    // Ends the busy mark; `package` is the checked download now kept, if any.
    void give_back(std::uint32_t rid, std::optional<std::filesystem::path> package);

    Options options_;
    std::mutex mutex_;
    std::map<std::uint32_t, Found> found_;
    std::uint32_t next_rid_ = 1;
};

}  // namespace vo::app::update
