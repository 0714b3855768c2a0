#include "archive_fixtures.hpp"
#include "quarn/core/project_manager.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quarn::core::ProjectError;
using quarn::core::ProjectManager;
using quarn::core::StorageManager;
using quarn::test::build_zip;
using quarn::test::ZipItem;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string manifest(std::string_view path, std::string_view version, std::string_view extra = "") {
    return fmt::format("[package]\npath = \"{}\"\nname = \"N\"\nversion = \"{}\"\n{}", path, version, extra);
}

std::string json_file(const fs::path& file) { return ordered_json::parse(read(file)).dump(); }

// --- the project manager and its sync -------------------------------------

// Serves zip archives on 127.0.0.1 under /a/<name>.
class ArchiveHost {
public:
    ArchiveHost() {
        server_.Get(R"(/a/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = archives_.find(req.matches[1]);
            if (it == archives_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/zip");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ArchiveHost() {
        server_.stop();
        thread_.join();
    }
    void add(const std::string& name, std::string zip) { archives_[name] = std::move(zip); }
    std::string url(const std::string& name) const { return fmt::format("http://127.0.0.1:{}/a/{}", port_, name); }

private:
    std::map<std::string, std::string> archives_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

std::string package_zip(std::string_view path, std::string_view version, std::string_view extra = "") {
    return build_zip({ZipItem{"quarn.toml", manifest(path, version, extra)}, ZipItem{"otls/a.hda", "hda"}});
}

class ProjectSync : public ::testing::Test {
protected:
    vo::test::TempHome home;
    std::shared_ptr<quarn::config::Config> config = [this] {
        auto c = std::make_shared<quarn::config::Config>();
        c->storage = quarn::config::StorageConfig::under(home.root() / "q");
        return c;
    }();
    std::shared_ptr<StorageManager> store = std::make_shared<StorageManager>(*StorageManager::create(config->storage));
    fs::path root = home.root() / "project";
    ArchiveHost host;

    ProjectManager open() {
        auto pm = ProjectManager::create(root, store, config);
        EXPECT_TRUE(pm) << pm.error().message();
        return std::move(*pm);
    }
    std::vector<std::string> store_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(config->storage.packages_dir)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ProjectSync, WithoutManifestNothingIsTouched) {
    auto pm = open();
    write(root / ".quarn" / "packages" / "old.pkg.json", "{}");
    auto synced = pm.sync_dependencies();
    ASSERT_TRUE(synced);
    EXPECT_TRUE(synced->empty());
    EXPECT_TRUE(fs::exists(root / ".quarn" / "packages" / "old.pkg.json"));
}

TEST_F(ProjectSync, InstallsUrlAndPathDependenciesAndWritesThePackagesFolder) {
    host.add("wave.zip", package_zip("acme/wave", "2.0.0", "[compat]\nhoudini = \">=20\"\n"));
    write(root / "libs" / "linked" / "quarn.toml",
          manifest("me/linked", "0.1.0", "[runtime.LINKED_HOME]\nmethod = \"set\"\nvalue = \"$QUARN_PACKAGE_ROOT\"\n"));
    write(root / "libs" / "copied" / "quarn.toml", manifest("me/copied", "0.2.0"));
    write(root / "quarn.toml",
          manifest("me/project", "0.1.0",
                   fmt::format("[dependencies]\n"
                               "wave = {{ url = \"{}\", version = \"2.0.0\" }}\n"
                               "linked = {{ path = \"libs/linked\", link = true }}\n"
                               "copied = {{ path = \"libs/copied\" }}\n"
                               "[runtime.STUDIO]\nmethod = \"set\"\nvalue = \"vo\"\n",
                               host.url("wave.zip"))));
    write(root / ".quarn" / "packages" / "acme.stale.json", "{}");
    auto pm = open();

    // Relative paths are the project's, not the process's working folder.
    const auto cwd = fs::current_path();
    fs::current_path(home.root());
    auto synced = pm.sync_dependencies();
    fs::current_path(cwd);
    ASSERT_TRUE(synced) << synced.error().message();

    std::map<std::string, quarn::core::InstallOutcome> by_name(synced->begin(), synced->end());
    ASSERT_EQ(by_name.size(), 3u);
    const auto& wave = by_name.at("wave");
    EXPECT_EQ(wave.installed.version, "2.0.0");
    ASSERT_TRUE(wave.checksum);
    EXPECT_EQ(wave.checksum->size(), 64u);
    EXPECT_EQ(wave.source, (quarn::core::LockedSource{quarn::core::LockedSource::Url{host.url("wave.zip"), "2.0.0"}}));
    EXPECT_TRUE(by_name.at("linked").installed.dev);
    EXPECT_EQ(by_name.at("linked").source, (quarn::core::LockedSource{quarn::core::LockedSource::Path{"libs/linked"}}));
    EXPECT_FALSE(by_name.at("copied").checksum);

    const auto dir = root / ".quarn" / "packages";
    const auto wave_doc = ordered_json::parse(read(dir / "acme.wave.json"));
    EXPECT_EQ(wave_doc["hpath"][0], wave.installed.path.string());
    EXPECT_TRUE(wave_doc.contains("enable"));
    EXPECT_EQ(ordered_json::parse(read(dir / "me.linked.json"))["env"][0]["LINKED_HOME"],
              by_name.at("linked").installed.path.string());
    EXPECT_TRUE(fs::exists(dir / "me.copied.json"));
    EXPECT_EQ(json_file(dir / "~quarn-project-overrides.json"), R"({"env":[{"STUDIO":"vo"}]})");
    EXPECT_FALSE(fs::exists(dir / "acme.stale.json"));

    // Read back: every dependency with its installed package when the store lists it.
    auto listed = pm.list_dependencies();
    ASSERT_TRUE(listed);
    std::map<std::string, bool> names;
    for (const auto& d : *listed) names[d.name] = d.installed.has_value();
    EXPECT_EQ(names, (std::map<std::string, bool>{{"acme/wave", true}, {"me/copied", false}, {"me/linked", false}}));

    // A second sync reuses the store without the network.
    host.add("wave.zip", "not a zip any more");
    auto again = pm.sync_dependencies();
    ASSERT_TRUE(again) << again.error().message();
    for (const auto& [name, outcome] : *again) EXPECT_FALSE(outcome.checksum) << name;
}

TEST_F(ProjectSync, FirstFailureCancelsTheRestAndLeavesTheStoreClean) {
    std::string deps = "[dependencies]\n";
    deps += "broken = { url = \"ftp://example.invalid/x.zip\", version = \"1.0.0\" }\n";
    for (int i = 0; i < 6; ++i) {
        const auto name = fmt::format("ok{}", i);
        host.add(name + ".zip", package_zip("acme/" + name, "1.0.0"));
        deps += fmt::format("{} = {{ url = \"{}\", version = \"1.0.0\" }}\n", name, host.url(name + ".zip"));
    }
    write(root / "quarn.toml", manifest("me/project", "0.1.0", deps));
    auto pm = open();

    auto synced = pm.sync_dependencies();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().kind, ProjectError::Kind::InvalidPackageSource);
    // Tasks that got past their download may have installed whole packages;
    // nothing half-copied or staged is left behind.
    for (const auto& name : store_entries()) EXPECT_TRUE(name.starts_with("ok") && name.ends_with("@1.0.0")) << name;
    std::vector<std::string> packages_files;
    for (const auto& e : fs::directory_iterator(root / ".quarn" / "packages")) packages_files.push_back(e.path().string());
    EXPECT_TRUE(packages_files.empty());
}

TEST_F(ProjectSync, RegistryDependencyIsFetchedOnceThenReusedWithoutTheRegistry) {
    vo::test::FakeWebService web;
    vo::test::FakeRegistry registry(web);
    host.add("tools.zip", package_zip("acme/tools", "1.2.0"));
    registry.publish({.name = "acme/tools", .vers = "1.2.0", .dl = host.url("tools.zip")});
    write(root / "quarn.toml",
          manifest("me/project", "0.1.0",
                   fmt::format("[[registries]]\nname = \"acme\"\nurl = \"{}\"\ntype = \"api\"\n"
                               "[dependencies]\n\"acme/tools\" = \"1.2.0\"\n"
                               "pinned = {{ version = \"1.0.0\", registry = \"nowhere\" }}\n",
                               registry.url())));
    auto pm = open();
    auto unknown = pm.sync_dependencies();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ProjectError::Kind::RegistryResolution);
    EXPECT_EQ(unknown.error().message(), "Failed to resolve pinned 1.0.0 from registry");

    write(root / "quarn.toml",
          manifest("me/project", "0.1.0",
                   fmt::format("[[registries]]\nname = \"acme\"\nurl = \"{}\"\ntype = \"api\"\n"
                               "[dependencies]\n\"acme/tools\" = \"1.2.0\"\n",
                               registry.url())));
    auto synced = pm.sync_dependencies();
    ASSERT_TRUE(synced) << synced.error().message();
    ASSERT_EQ(synced->size(), 1u);
    EXPECT_TRUE(synced->front().second.checksum);
    EXPECT_TRUE(fs::exists(root / ".quarn" / "packages" / "acme.tools.json"));

    // Installed now: no registry is asked, not even when none is configured.
    write(root / "quarn.toml", manifest("me/project", "0.1.0", "[dependencies]\n\"acme/tools\" = \"1.2.0\"\n"));
    auto again = pm.sync_dependencies();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->front().second.source);

    write(root / "quarn.toml", manifest("me/project", "0.1.0", "[dependencies]\nother = \"^2\"\n"));
    auto none = pm.sync_dependencies();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "Cannot install other ^2: no package registries are configured. Run 'quarn registry add <url>' to add "
              "one.");
}

}  // namespace
