// The self-update against a loopback update endpoint: the manifest decides
// whether there is an update, the package is streamed with progress and
// checked against a key made by the test, and an install replaces the
// AppImage in one step.

#include "app/update/updater.hpp"
#include "app/context.hpp"
#include "app/update/minisign.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>

using nlohmann::json;
namespace update = vo::app::update;

namespace {

// Runs the updater against an in-process HTTP server and temporary folders, so a case controls the
// manifest, the package bytes and the signing key. UpdateServer answers both requests, options_for
// points an updater at it, and OfferedUpdate joins the two with an AppImage to replace. A case
// calls check first, because download and install work on the rid it returns, and then looks at
// the files on disk as well as the returned error. This path is the endpoint template filled with
// linux, x86_64 and 0.49.3, so it has to change together with the version and architecture in
// options_for.
constexpr const char* kManifestPath = "/v1/desktop/update/linux/x86_64/0.49.3";

// An update endpoint and its package, both served on the loopback interface.
class UpdateServer {
public:
    // The routes are registered before running_ takes the server, and their handlers reach the
    // answers through the captured this.
    UpdateServer() {
        server_.Get(kManifestPath, [this](const httplib::Request&, httplib::Response& res) {
            // The handler runs on a server thread while the test thread may set the next answer;
            // one lock over both fields keeps a status from being sent with another answer's
            // manifest.
            std::lock_guard lock(mutex_);
            res.status = status_;
            // A 204 response carries no body. It is also the initial status, so a server that was
            // given no offer reports no update.
            if (status_ != 204) res.set_content(manifest_, "application/json");
        });
        server_.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
            // Counted outside the lock, on an atomic, so a test can read the number of package
            // requests without touching the mutex.
            ++package_requests;
            std::lock_guard lock(mutex_);
            res.set_content(package_, "application/octet-stream");
        });
        running_.emplace(server_);
    }

    // The default manifest is a JSON null, which suits a 204 because the handler then leaves the
    // body out.
    void answer(int status, const json& manifest = json()) {
        std::lock_guard lock(mutex_);
        status_ = status;
        manifest_ = manifest.dump();
    }
    // Offers `version` with a package of `bytes` signed by `signature`.
    void offer(const std::string& version, std::string bytes, const std::string& signature) {
        // This call has to finish before the lock below is taken: answer locks the same mutex,
        // which is not recursive. The signature is passed on unchecked, so a case can offer one
        // that does not fit the bytes.
        answer(200, {{"version", version},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"notes", "Faster launches"},
                     {"platforms", {{"linux-x86_64", {{"url", origin() + "/package"}, {"signature", signature}}}}}});
        std::lock_guard lock(mutex_);
        package_ = std::move(bytes);
    }

    [[nodiscard]] std::string origin() const { return running_->origin(); }
    [[nodiscard]] std::string endpoint() const {
        // The double braces are literal text here; the updater fills them in when it checks.
        return origin() + "/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}";
    }

    std::atomic<int> package_requests{0};

private:
    httplib::Server server_;
    // Optional so that the constructor can create it after the routes are in place. It is declared
    // after server_ and so is destroyed before the server it was made from.
    std::optional<vo::test::LoopbackServer> running_;
    std::mutex mutex_;
    int status_ = 204;
    std::string manifest_;
    std::string package_;
};

// Leaves install_target unset, so an updater built from these options alone refuses to install;
// tests that install add the target themselves.
update::Options options_for(const UpdateServer& server, const vo::test::MinisignKey& key,
                            const vo::test::TempHome& home) {
    update::Options o;
    o.endpoints = {server.endpoint()};
    o.pubkey = key.public_key();
    o.current_version = "0.49.3";
    o.arch = "x86_64";
    o.download_dir = home.root() / "updates";
    return o;
}

// A package larger than one progress step, so progress comes in several chunks.
std::string package_bytes() {
    std::string bytes;
    // The running number makes the content differ along its length, so lost or reordered chunks
    // would show in a comparison. The loop stops at the first line that reaches 307200 bytes:
    // 13840 lines, 307210 bytes in total.
    for (int i = 0; bytes.size() < 300 * 1024; ++i) bytes += "AppImage payload " + std::to_string(i) + "\n";
    return bytes;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist yields an empty list instead of an
    // exception, so an empty result does not prove the folder was ever created. Directory order is
    // unspecified, which is why callers compare against one name at most.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

// An update to 0.50.0 offered with `bytes` signed by the test's key, and an
// updater whose install target is an AppImage holding "old build".
struct OfferedUpdate {
    // The members are already built when this body runs, so the server has its origin and the key
    // can sign. The updater comes last because it needs the install target that is added to the
    // options just before.
    explicit OfferedUpdate(const std::string& bytes) {
        server.offer("0.50.0", bytes, key.sign(bytes));
        vo::test::write_file(appimage, "old build");
        options = options_for(server, key, home);
        options.install_target = appimage;
        updater.emplace(options);
    }
    // Asks the endpoint; the update's handle, or 0 when none was offered.
    std::uint32_t check() {
        // The outer test is for a check that failed, the inner one for a check that found no
        // update. Both become 0, so callers assert a nonzero handle before they go on.
        auto found = updater->check();
        return found && *found ? (*found)->rid : 0;
    }

    vo::test::TempHome home;
    vo::test::MinisignKey key;
    UpdateServer server;
    // Its initializer reads home, so home has to stay declared above it.
    std::filesystem::path appimage = home.root() / "apps" / "Vostrelle.AppImage";
    update::Options options;
    std::optional<update::Updater> updater;
};

}  // namespace

TEST(UpdaterSettings, ContextCarriesTheEndpointAndTheKeyOfThePlugInSettings) {
    auto context = vo::app::build_context();
    ASSERT_TRUE(context) << context.error();
    const auto& updater = context->plugins.updater;
    ASSERT_EQ(updater.endpoints.size(), 1u);
    EXPECT_TRUE(updater.endpoints[0].starts_with("https://")) << updater.endpoints[0];
    EXPECT_TRUE(updater.endpoints[0].ends_with("/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}"));
    EXPECT_EQ(updater.pubkey.size(), 152u);
    // The length alone would accept any text of that size; decoding shows that the updater can use
    // the key.
    EXPECT_TRUE(update::PublicKey::decode(updater.pubkey)) << "the configured key is not a minisign public key";

    // Exactly the two plug-ins, the updater's members in key order.
    const std::string text = vo::app::plugin_settings_json(context->plugins);
    const auto settings = json::parse(text);
    EXPECT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings["deep-link"], json::parse(R"({"desktop":{"schemes":["vostrelle"]}})"));
    // Parsing loses the order in which members were written, so the order is checked by positions
    // in the text itself.
    EXPECT_LT(text.find("\"endpoints\""), text.find("\"pubkey\""));
    EXPECT_LT(text.find("\"pubkey\""), text.find("\"windows\""));
    EXPECT_EQ(settings["updater"]["windows"], json::parse(R"({"installMode":"quiet"})"));
}

TEST(UpdaterSettings, FillsThePlaceholdersPlainAndPercentEncoded) {
    EXPECT_EQ(
        update::fill_endpoint("https://h/v1/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "0.49.3"),
        "https://h/v1/linux/x86_64/0.49.3");
    // Percent-encoded braces, %7B and %7D, have to be recognised as well, since a URL may have
    // been encoded before it reaches the updater. This template has no architecture placeholder,
    // so that argument goes unused.
    EXPECT_EQ(update::fill_endpoint("https://h/%7B%7Btarget%7D%7D?v=%7B%7Bcurrent_version%7D%7D", "linux", "x86_64",
                                    "0.49.3"),
              "https://h/linux?v=0.49.3");
}

TEST(Updater, CheckAnswersAnUpdateOnlyForANewerVersion) {
    vo::test::TempHome home;
    vo::test::MinisignKey key;
    UpdateServer server;
    // One updater serves all the cases, so each also shows that the answer to an earlier check
    // does not carry over.
    update::Updater updater(options_for(server, key, home));
    // The signature covers a dummy text, which is enough because this test only checks and never
    // downloads the package.
    const std::string sig = key.sign("x");

    struct Case {
        const char* name;
        int status;
        json manifest;
        std::optional<std::string> want_version;  // none: no update
        std::string want_error;                   // "": no error
    };
    auto offering = [&](const std::string& version) {
        return json{{"version", version},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"notes", "Faster launches"},
                    {"platforms", {{"linux-x86_64", {{"url", server.origin() + "/package"}, {"signature", sig}}}}}};
    };
    // Semantic versioning puts a pre-release before its release, so 0.49.3-beta.1 is older than
    // the running 0.49.3 and gives no update. A leading v is accepted in the comparison, yet the
    // version is reported as the manifest wrote it, v1.0.0.
    const Case cases[] = {
        {"nothing for this version", 204, json(), std::nullopt, ""},
        {"the same version", 200, offering("0.49.3"), std::nullopt, ""},
        {"an older version", 200, offering("0.49.2"), std::nullopt, ""},
        {"a pre-release of the current", 200, offering("0.49.3-beta.1"), std::nullopt, ""},
        {"a newer version", 200, offering("0.50.0"), "0.50.0", ""},
        {"a newer version with a v", 200, offering("v1.0.0"), "v1.0.0", ""},
        {"no package for this platform", 200,
         json{{"version", "0.50.0"}, {"platforms", {{"darwin-aarch64", {{"url", "https://x"}, {"signature", sig}}}}}},
         std::nullopt, "The update manifest has no package for linux-x86_64"},
        {"a version that is not one", 200, offering("soon"), std::nullopt,
         "The update's version is not a semantic version: soon"},
        {"a server failure", 503, json{{"error", "down"}}, std::nullopt,
         "The update check failed with status 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.status, c.manifest);
        auto found = updater.check();
        // A case that expects an error ends here, since there is no update to read after a failed
        // check.
        if (!c.want_error.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), c.want_error);
            continue;
        }
        ASSERT_TRUE(found) << found.error();
        // Compares presence before content, so an update offered where none is wanted fails here
        // and the fields below are read only when there is one.
        ASSERT_EQ(found->has_value(), c.want_version.has_value());
        if (!*found) continue;
        EXPECT_EQ((*found)->version, *c.want_version);
        EXPECT_EQ((*found)->current_version, "0.49.3");
        EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
        EXPECT_EQ((*found)->body, "Faster launches");
    }
}

TEST(Updater, AsksOnlyHttpsOrLoopbackEndpoints) {
    vo::test::TempHome home;
    vo::test::MinisignKey key;
    UpdateServer server;
    auto options = options_for(server, key, home);
    // The expected message names the address with linux already filled in, so the scheme is judged
    // on the final URL. The plain http of the loopback server in the other tests is the permitted
    // exception.
    options.endpoints = {"http://updates.example.com/{{target}}"};
    update::Updater updater(options);
    auto found = updater.check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "The update endpoint must use https: http://updates.example.com/linux");
}

TEST(Updater, DownloadReportsStartedThenProgressSummingToTheLength) {
    vo::test::TempHome home;
    vo::test::MinisignKey key;
    UpdateServer server;
    const std::string bytes = package_bytes();
    server.offer("0.50.0", bytes, key.sign(bytes));
    update::Updater updater(options_for(server, key, home));
    auto found = updater.check();
    ASSERT_TRUE(found && *found);

    std::vector<update::DownloadEvent> events;
    auto downloaded = updater.download((*found)->rid, [&](const update::DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(downloaded) << downloaded.error();

    // Started, two Progress and Finished make four; a package reported in a single piece would
    // give only three.
    ASSERT_GE(events.size(), 4u) << "expected Started, several Progress and Finished";
    EXPECT_EQ(events.front().kind, update::DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, bytes.size());
    EXPECT_EQ(events.back().kind, update::DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    // Skips the first and last events, checked above. Writing i + 1 < size instead of i < size - 1
    // avoids unsigned wrap-around on an empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, update::DownloadEvent::Kind::Progress);
        sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, bytes.size());
    // Compared as exact text, with data before event, so a change in member order fails too.
    EXPECT_EQ(update::event_json(events.front()),
              R"({"data":{"contentLength":)" + std::to_string(bytes.size()) + R"(},"event":"Started"})");
    EXPECT_EQ(update::event_json(events[1]).find(R"({"data":{"chunkLength":)"), 0u);
}

// Whatever another process put at the name the package is downloaded under,
// the download answers: a FIFO there is never waited on, a link never leads
// the package outside, and the error says which.
TEST(Updater, WhatStandsAtTheDownloadsNameIsRefusedAsItIs) {
    vo::test::TempHome home;
    vo::test::MinisignKey key;
    UpdateServer server;
    const std::string bytes = package_bytes();
    server.offer("0.50.0", bytes, key.sign(bytes));
    update::Updater updater(options_for(server, key, home));
    auto found = updater.check();
    ASSERT_TRUE(found && *found);
    const auto outside = home.root() / "outside";
    vo::test::write_file(outside, "outside");
    // The download's name contains the rid, so it is known only after the check; rid 7 would give
    // vostrelle-desktop-7.part.
    const auto part = home.root() / "updates" / ("vostrelle-desktop-" + std::to_string((*found)->rid) + ".part");
    // Matched by index with kPlanted: a kind added or moved there needs the same change here.
    const std::string why[] = {"not a regular file", "a symbolic link", "Is a directory"};
    for (std::size_t i = 0; i < std::size(vo::test::kPlanted); ++i) {
        const auto kind = vo::test::kPlanted[i];
        SCOPED_TRACE(vo::test::describe(kind));
        vo::test::plant(part, kind, outside);
        ::alarm(20);  // a download that waits on the FIFO ends the binary here
        auto downloaded = updater.download((*found)->rid, [](const update::DownloadEvent&) {});
        ::alarm(0);
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error(), "Could not create " + part.string() + ": " + why[i]);
        // For the symbolic link this is the decisive check: a download that followed it would have
        // overwritten this file.
        EXPECT_EQ(vo::test::read_file(outside), "outside");
    }
}

TEST(Updater, APackageWhoseSignatureFailsIsDeletedAndNeverInstalled) {
    const std::string bytes = package_bytes();
    vo::test::MinisignKey trusted;
    vo::test::MinisignKey stranger;
    struct Case {
        const char* name;
        std::string signature;
        std::string want;
    };
    // The first two signatures can be read and fail only against the downloaded package, hence the
    // prefix about deletion. The third is valid base64 but no minisign signature, and its error
    // has no such prefix.
    const Case cases[] = {
        {"signed over other bytes", trusted.sign(bytes + "tampered"),
         "The update was refused and deleted: The update's signature does not match its contents"},
        {"signed by another key", stranger.sign(bytes),
         "The update was refused and deleted: The update was signed with a different key"},
        {"not a signature", vo::test::base64("hello"), "The update signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own home, so the checks for an empty download folder and an untouched
        // AppImage cannot be affected by the case before.
        vo::test::TempHome home;
        UpdateServer server;
        server.offer("0.50.0", bytes, c.signature);
        const auto appimage = home.root() / "Vostrelle.AppImage";
        vo::test::write_file(appimage, "old build");
        auto options = options_for(server, trusted, home);
        options.install_target = appimage;
        update::Updater updater(options);
        auto found = updater.check();
        ASSERT_TRUE(found && *found);

        auto installed = updater.download_and_install((*found)->rid, [](const update::DownloadEvent&) {});
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.want);
        EXPECT_TRUE(files_in(options.download_dir).empty()) << "a refused package was kept";
        EXPECT_EQ(vo::test::read_file(appimage), "old build");
        // The refusal must also clear the updater's own record: a later install with the same rid
        // finds nothing downloaded.
        auto again = updater.install((*found)->rid);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "The update has not been downloaded yet");
    }
}

TEST(Updater, InstallReplacesTheAppImageInOneStepKeepingItsMode) {
    const std::string bytes = package_bytes();
    OfferedUpdate offered(bytes);
    // A mode unlike the usual default for new files, so the check below shows that it was taken
    // from the old AppImage.
    std::filesystem::permissions(offered.appimage, std::filesystem::perms(0750));
    const auto rid = offered.check();
    ASSERT_NE(rid, 0u);

    auto installed = offered.updater->download_and_install(rid, [](const update::DownloadEvent&) {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(vo::test::read_file(offered.appimage), bytes);
    EXPECT_EQ(vo::test::mode_of(offered.appimage), 0750u);
    // A single name in the folder also shows that no temporary file was left beside the AppImage.
    EXPECT_EQ(files_in(offered.appimage.parent_path()), std::vector<std::string>{"Vostrelle.AppImage"});
    EXPECT_TRUE(files_in(offered.options.download_dir).empty()) << "the installed package was kept";
}

// A package changed on disk after its download is caught by the check of the
// bytes the install writes: the AppImage stays as it was and nothing is left
// beside it.
TEST(Updater, InstallChecksTheBytesItWritesBeforeTheyReplaceTheAppImage) {
    const std::string bytes = package_bytes();
    OfferedUpdate offered(bytes);
    const auto rid = offered.check();
    ASSERT_NE(rid, 0u);
    ASSERT_TRUE(offered.updater->download(rid, [](const update::DownloadEvent&) {}));
    const auto downloaded = files_in(offered.options.download_dir);
    ASSERT_EQ(downloaded.size(), 1u);
    // The download has already passed its signature check, so only a second check during install
    // can notice these extra bytes.
    vo::test::write_file(offered.options.download_dir / downloaded[0], bytes + "tampered");

    auto installed = offered.updater->install(rid);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The update's signature does not match its contents");
    EXPECT_EQ(vo::test::read_file(offered.appimage), "old build");
    EXPECT_EQ(files_in(offered.appimage.parent_path()), std::vector<std::string>{"Vostrelle.AppImage"});
}

// The AppImage is replaced as every file the program keeps is: root keeps
// its owner and group, a member of its group keeps the group, and no setuid
// or setgid bit passes to the new program.
TEST(Updater, InstallKeepsTheAppImagesOwnerAndGroupAndNeverASetuidBit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install as root and as a user of chosen groups";
    struct Case {
        std::string_view what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::optional<vo::test::Identity> installer;  // none: root
        mode_t want_mode;
    };
    // The ids are plain numbers and need no accounts on the machine, since root may chown to any
    // of them. In the second case 04755 must come out as 0755: the permissions stay and the setuid
    // bit goes.
    const Case cases[] = {
        {"a team's AppImage, by root", 4321, 4362, 0750, std::nullopt, 0750},
        {"a user's setuid AppImage, by root", 4321, 4321, 04755, std::nullopt, 0755},
        {"a team's AppImage, by a member of the team", 4361, 4362, 0750, vo::test::Identity{4361, 4361, {4361, 4362}},
         0750},
    };
    const std::string bytes = package_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OfferedUpdate offered(bytes);
        const auto& appimage = offered.appimage;
        ::chmod(offered.home.root().c_str(), 0755);
        ASSERT_EQ(::chown(appimage.c_str(), c.owner, c.group), 0);
        // The mode is set after the owner because chown can clear the setuid bit. In the other
        // order the 04755 case could start out as 0755 and pass without testing anything.
        ASSERT_EQ(::chmod(appimage.c_str(), c.mode), 0);
        const auto rid = offered.check();
        ASSERT_NE(rid, 0u);
        ASSERT_TRUE(offered.updater->download(rid, [](const update::DownloadEvent&) {}));

        if (c.installer) {
            // The user's own folders, and the download the user's program made.
            for (const auto& folder : {appimage.parent_path(), offered.options.download_dir}) {
                // Replacing a file takes write permission on its folder, and the installer must be
                // able to read the download, which root made above.
                ASSERT_EQ(::chown(folder.c_str(), c.installer->uid, c.installer->gid), 0);
                for (const auto& e : std::filesystem::directory_iterator(folder)) {
                    // The AppImage keeps the case's own owner and group. In the team case its
                    // group is 4362 while the installer's primary group is 4361, so a new file
                    // would normally get the wrong group unless the install sets it.
                    if (e.path() == appimage) continue;
                    ASSERT_EQ(::chown(e.path().c_str(), c.installer->uid, c.installer->gid), 0);
                }
            }
            // Only 0 or 1 comes back from the other identity, so a failure here does not show the
            // updater's error text.
            EXPECT_EQ(vo::test::run_as(*c.installer, [&] { return offered.updater->install(rid) ? 0 : 1; }), 0);
        } else {
            auto installed = offered.updater->install(rid);
            ASSERT_TRUE(installed) << installed.error();
        }
        EXPECT_EQ(vo::test::read_file(appimage), bytes);
        struct stat st {};
        // Using lstat describes the path itself, so a symbolic link put in the AppImage's place
        // would not pass as the file it points to.
        ASSERT_EQ(::lstat(appimage.c_str(), &st), 0);
        EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(c.owner, c.group));
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one left
        // over makes the comparison fail.
        EXPECT_EQ(st.st_mode & 07777, c.want_mode);
        EXPECT_EQ(files_in(appimage.parent_path()), std::vector<std::string>{"Vostrelle.AppImage"});
    }
}

TEST(Updater, WithoutAnAppImageInstallIsRefusedBeforeAnythingIsDownloaded) {
    vo::test::TempHome home;
    vo::test::MinisignKey key;
    UpdateServer server;
    const std::string bytes = package_bytes();
    server.offer("0.50.0", bytes, key.sign(bytes));
    update::Updater updater(options_for(server, key, home));
    auto found = updater.check();
    ASSERT_TRUE(found && *found);

    auto installed = updater.download_and_install((*found)->rid, [](const update::DownloadEvent&) {});
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("This installation cannot update itself")) << installed.error();
    // The zero count shows that the missing target is noticed before the package is requested, not
    // after a wasted download.
    EXPECT_EQ(server.package_requests.load(), 0);

    // The two-step path downloads (the package checks out) but still installs nothing.
    ASSERT_TRUE(updater.download((*found)->rid, [](const update::DownloadEvent&) {}));
    EXPECT_FALSE(updater.install((*found)->rid));
}
