// A package whose archive holds one entry 20,000 folders deep, as a tar.gz
// (a PAX name) and as a zip, installed by launches through the running
// application's remote control API: the application stays up, each launch
// answers why it failed, and so does the next launch of the same project.

#include "../commands/quarn/quarn_fixture.hpp"
#include "quarn/core/pack/zip_writer.hpp"
#include "support/files.hpp"
#include "support/mac_launch_fixture.hpp"
#include "support/tar_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

using nlohmann::json;

namespace {

class DeepArchiveE2E : public vo::test::MacLaunchTest {
protected:
    // A launch through the remote control API, given the time that unpacking
    // and deleting 20,000 folders takes.
    json remote_launch(const std::string& id) {
        const auto config = invoke("get_remote_api_config", json::object())["ok"];
        httplib::Client client("127.0.0.1", config["port"].get<int>());
        client.set_read_timeout(std::chrono::seconds(180));
        auto res =
            client.Post("/v1/invoke", {{"Authorization", "Bearer " + config["token"].get<std::string>()}},
                        json{{"command", "launch_project"}, {"args", {{"project_id", id}}}}.dump(), "application/json");
        if (!res) return json{{"transport", httplib::to_string(res.error())}};
        return json{{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
    }
};

// "a/" 20,000 times, then "f".
std::string deep_entry_name() {
    std::string name;
    for (int level = 0; level < 20000; ++level) name += "a/";
    return name + "f";
}

// A tar.gz holding the package's manifest and the deep entry, its name
// written as a PAX header.
std::string deep_tar_gz(const std::string& manifest) {
    using Type = vo::test::TarItem::Type;
    return vo::test::build_tar_gz({{"quarn.toml", Type::File, manifest}, {deep_entry_name(), Type::File, "x"}});
}

std::string deep_zip(const std::string& manifest) {
    auto zip = quarn::core::ZipWriter::in_memory();
    EXPECT_TRUE(zip.start_entry("quarn.toml", 0644));
    EXPECT_TRUE(zip.write_entry(manifest));
    EXPECT_TRUE(zip.start_entry(deep_entry_name(), 0644));
    EXPECT_TRUE(zip.write_entry("x"));
    auto bytes = zip.finish_in_memory();
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
}

TEST_F(DeepArchiveE2E, LaunchesInstallingAnEntryTwentyThousandFoldersDeepFailWithTheReasonAndTheAppStaysUp) {
    struct Package {
        std::string path;
        std::string file;
        std::string bytes;
    };
    const Package packages[] = {
        {"acme/deeptar", "deeptar.tar.gz", deep_tar_gz(vo::test::package_manifest("acme/deeptar", "1.0.0"))},
        {"acme/deepzip", "deepzip.zip", deep_zip(vo::test::package_manifest("acme/deepzip", "1.0.0"))},
    };
    for (const auto& p : packages) product.publish({.name = p.path, .vers = "1.0.0", .dl = host.put(p.file, p.bytes)});
    ASSERT_NO_FATAL_FAILURE(start_app());

    for (const auto& p : packages) {
        SCOPED_TRACE(p.file);
        const std::string id = vo::test::create_project(*driver, "Deep " + p.file, "20.5.332", {p.path});
        ASSERT_FALSE(id.empty());
        for (int launch = 0; launch < 2; ++launch) {
            SCOPED_TRACE(launch);
            auto launched = remote_launch(id);
            // The package is unpacked, then refused: its tree cannot be read
            // back by any path. The launch says so, and its project stays.
            ASSERT_EQ(launched["status"], 500) << launched.dump().substr(0, 2000);
            EXPECT_EQ(launched["body"]["error"]["code"], "package_error");
            const std::string message = launched["body"]["error"].value("message", "");
            const std::string fetch = (home.home() / ".quarn" / "fetch").string();
            EXPECT_TRUE(message.starts_with(fmt::format(
                "Failed to install packages for project 'Deep {}': IO error: failed to walk directory for checksum "
                "{}/.{}-1.0.0.partial-",
                p.file, fetch, std::string(p.path).replace(4, 1, "-"))))
                << message.substr(0, 600);
            // The application still answers.
            EXPECT_EQ(remote("discover_houdini_installations", json::object())["status"], 200);
        }
    }
    // Nothing of the refused packages stays to be taken for them later.
    EXPECT_TRUE(std::filesystem::is_empty(home.home() / ".quarn" / "fetch"));
    EXPECT_TRUE(std::filesystem::is_empty(home.home() / ".quarn" / "cache"));
}

}  // namespace
