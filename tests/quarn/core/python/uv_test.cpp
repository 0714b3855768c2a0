/*
 * Checks how the uv tool is obtained and run. ensure_uv_binary downloads and unpacks a release
 * archive unless something is already at the binary's path, then writes the isolation files;
 * run_uv_command and ensure_managed_python build on it. A local host serves a fake archive, and
 * the fake uv inside records its arguments and environment, so downloads, runs and log lines can
 * be checked without the real service. The fixture resets the process-wide source and version list
 * around each test.
 */
#include "python_fixture.hpp"

#include "quarn/core/python/uv.hpp"

#include "support/run_capture.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace py = quarn::core::python;
using python_test::PythonEnvTest;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUvTarget = "quarn_core::python::uv";
// The path depends on the uv version, the processor and the platform, so it has to change together
// with the pinned release.
constexpr std::string_view kAssetPath = "/astral-sh/uv/releases/download/0.5.9/uv-x86_64-unknown-linux-gnu.tar.gz";

// Gives the digest as 64 lower-case hex digits, two for each of its 32 bytes, which is the form
// the download source is given and the mismatch message prints.
std::string sha256(std::string_view bytes) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
    return hex;
}

}  // namespace

TEST_F(PythonEnvTest, FirstUseDownloadsTheReleaseArchiveOnce) {
    const auto archive = vo::test::fake_uv_release_archive();
    vo::test::FakeUvReleaseHost host(archive);
    // The archive is made by the test, so its digest is computed here; the download must then pass
    // the checksum comparison and does not merely skip it.
    py::set_uv_download_source({.base_url = host.base_url(), .sha256 = sha256(archive)});

    auto binary = py::ensure_uv_binary();
    ASSERT_TRUE(binary) << binary.error().chain();
    EXPECT_EQ(*binary, root() / "tools" / "uv");
    // The uv entry, not the uvx before it, with mode 0755.
    EXPECT_EQ(read(*binary), read(vo::test::fake_uv_script()));
    struct stat st {};
    ASSERT_EQ(::stat(binary->c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and set-id bits, so the
    // comparison covers the whole mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].path, kAssetPath);
    EXPECT_EQ(host.requests()[0].user_agent, "quarn/0.31.1");
    EXPECT_EQ(read(root() / "uv-config" / "uv.toml"),
              fmt::format("# QUARN UV isolation configuration\ncache-dir = \"{}\"\n", (root() / "uv-cache").string()));

    // Installed: no further request, and the tool runs.
    auto version = py::run_uv_command({"--version"});
    ASSERT_TRUE(version) << version.error().chain();
    EXPECT_EQ(version->out, "uv 0.5.9 (fake)\n");
    EXPECT_EQ(host.requests().size(), 1u);

    const auto info = log.messages(kUvTarget);
    auto has = [&](std::string_view line) { return std::find(info.begin(), info.end(), line) != info.end(); };
    EXPECT_TRUE(has("INFO Downloading UV 0.5.9 for the first time..."));
    EXPECT_TRUE(has(fmt::format("INFO Downloading UV from {}{}", host.base_url(), kAssetPath)));
    // Paths are quoted; the logger redacts user names in them.
    for (std::string_view start : {"INFO Extracted uv-x86_64-unknown-linux-gnu/uv to \"",
                                   "INFO UV binary installed at \"", "DEBUG UV binary already exists at \""}) {
        // Only the start and the end of each line are compared, because the middle of the path may
        // have been redacted.
        EXPECT_TRUE(std::any_of(
            info.begin(), info.end(),
            [&](const std::string& line) { return line.starts_with(start) && line.ends_with("/tools/uv\""); }))
            << start << fmt::format("{}", fmt::join(info, "\n"));
    }
}

TEST_F(PythonEnvTest, FailedDownloadsLeaveNoBinary) {
    const auto good = vo::test::fake_uv_release_archive();
    struct Case {
        std::string name;
        std::string body;
        int status = 200;
        std::optional<std::string> digest;
        std::string want;  // message, then ": " and the cause when there is one
    };
    const std::string bin = (root() / "tools" / "uv").string();
    // The host's address is known only once it is running inside the loop, so the rows hold a
    // "{url}" placeholder. In the checksum row the doubled braces make fmt::format leave it in
    // place. Rows without a digest skip the comparison, which lets "garbage" get as far as the tar
    // reader.
    const Case cases[] = {
        {"404", good, 404, {}, "Failed to download UV: HTTP 404 Not Found from {url}"},
        {"no uv entry",
         vo::test::fake_uv_release_archive(vo::test::WithUv::No),
         200,
         {},
         "UV binary not found in archive"},
        {"not an archive", "garbage", 200, {}, "failed to read UV tar archive for " + bin},
        {"checksum", good, 200, std::string(64, '0'),
         fmt::format("Failed to download UV from {{url}}: SHA-256 mismatch: expected {}, got {}", std::string(64, '0'),
                     sha256(good))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row, so a status set for one case cannot carry over to the next.
        vo::test::FakeUvReleaseHost host(c.body);
        if (c.status != 200) host.fail_with(c.status);
        py::set_uv_download_source({.base_url = host.base_url(), .sha256 = c.digest});
        const auto url = host.base_url() + std::string(kAssetPath);
        auto r = py::ensure_uv_binary();
        ASSERT_FALSE(r);
        auto want = c.want;
        if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
        // An Io error is compared by its message alone, without its cause. For others the cause is
        // part of the expected text, as in the checksum row, where the mismatch is the cause of
        // the download error.
        EXPECT_EQ(r.error().cause() && !r.error().is<py::error_case::Io>() ? r.error().chain() : r.error().message(),
                  want);
        // Nothing at the binary's path, no temporary left beside it, no isolation files.
        EXPECT_TRUE(fs::is_directory(root() / "tools"));
        EXPECT_TRUE(fs::is_empty(root() / "tools"));
        // The isolation files are written only after the binary is in place, so a failed install
        // leaves none.
        EXPECT_FALSE(fs::exists(root() / "uv-config"));
    }

    // A host that does not answer.
    py::set_uv_download_source({.base_url = "http://127.0.0.1:9"});
    auto r = py::ensure_uv_binary();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to download UV from http://127.0.0.1:9" + std::string(kAssetPath));
}

TEST_F(PythonEnvTest, AnyEntryAtTheBinaryPathCountsAsInstalled) {
    // Only the existence of the path is checked, not its type. The fixture's source cannot be
    // reached, so success also proves that no download was tried, while the isolation files are
    // still created.
    fs::create_directories(root() / "tools" / "uv");  // even a folder
    ASSERT_TRUE(py::ensure_uv_binary());
    EXPECT_TRUE(fs::is_directory(root() / "tools" / "uv"));
    EXPECT_TRUE(fs::exists(root() / "uv-config" / "uv.toml"));
    EXPECT_TRUE(fs::is_directory(root() / "uv-cache"));
}

TEST(UvIsolation, ConfigAndEnvironment) {
    EXPECT_EQ(py::uv_isolation_config("/Users/a/.quarn"),
              "# QUARN UV isolation configuration\ncache-dir = \"/Users/a/.quarn/uv-cache\"\n");
    // A backslash starts an escape in a TOML basic string, so it is turned into a forward slash; a
    // double quote is escaped instead.
    EXPECT_EQ(py::uv_isolation_config("/Users/a\\b/.quarn"),
              "# QUARN UV isolation configuration\ncache-dir = \"/Users/a/b/.quarn/uv-cache\"\n");
    EXPECT_EQ(py::uv_isolation_config("/Users/a\"b/.quarn"),
              "# QUARN UV isolation configuration\ncache-dir = \"/Users/a\\\"b/.quarn/uv-cache\"\n");

    vo::test::TempHome home;
    home.set_env("HOME", "/Users/a\\b");
    auto env = py::uv_env();
    ASSERT_TRUE(env);
    // Environment values need no TOML quoting, so here the backslash in the home path is kept as
    // it is. The order of the pairs is part of the comparison.
    EXPECT_EQ(*env, (std::vector<std::pair<std::string, std::string>>{
                        {"UV_CACHE_DIR", "/Users/a\\b/.quarn/uv-cache"},
                        {"UV_CONFIG_FILE", "/Users/a\\b/.quarn/uv-config/uv.toml"},
                        {"UV_NO_SYNC", "1"},
                        {"UV_SYSTEM_PYTHON", "0"},
                        {"UV_PYTHON_INSTALL_DIR", "/Users/a\\b/.quarn/uv-python"},
                        {"UV_PYTHON_DOWNLOADS", "automatic"},
                    }));
}

TEST_F(PythonEnvTest, UvRunsInItsIsolationAndFailuresKeepStderr) {
    vo::test::install_fake_uv(home.home());
    // Warnings on stderr with exit 0 are a success.
    ASSERT_TRUE(py::run_uv_command({"python", "install", "3.11"}));
    // Each run is given the full set of variables, with the cache, the config and the Python
    // installs all under the .quarn root, so uv does not use the user's own folders.
    const auto first = runs().at(0);
    EXPECT_EQ(first.command(), "python install 3.11");
    EXPECT_EQ(first.env, (std::map<std::string, std::string>{
                             {"UV_CACHE_DIR", (root() / "uv-cache").string()},
                             {"UV_CONFIG_FILE", (root() / "uv-config" / "uv.toml").string()},
                             {"UV_NO_SYNC", "1"},
                             {"UV_PYTHON_DOWNLOADS", "automatic"},
                             {"UV_PYTHON_INSTALL_DIR", (root() / "uv-python").string()},
                             {"UV_SYSTEM_PYTHON", "0"},
                         }));

    struct Case {
        std::string fail;
        std::string exit;
        std::vector<std::string> args;
        std::string want;
    };
    // Arguments are joined with plain blanks in the message, so "a b" and "c" print as "a b c" and
    // the text cannot be split back into arguments. The stderr text is kept whole, with its final
    // newline.
    const Case cases[] = {
        {"pip compile", "2", {"pip", "compile", "req.txt"}, "UV command `uv pip compile req.txt` failed: error: x\n"},
        {"venv", "1", {"venv", "a b", "c"}, "UV command `uv venv a b c` failed: error: x\n"},
        {"venv", "signal", {"venv", "v"}, "UV command `uv venv v` failed: error: x\n"},
    };
    home.set_env("FAKE_UV_STDERR", "error: x\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        home.set_env("FAKE_UV_FAIL", c.fail);
        home.set_env("FAKE_UV_EXIT", c.exit);
        auto r = py::run_uv_command(c.args);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<py::error_case::UvCommand>());
        EXPECT_EQ(r.error().message(), c.want);
    }
    // The exit code appears only in the debug log. A process ended by a signal has none and is
    // logged as None, yet it is still reported as a failed command.
    const auto debug = log.messages(kUvTarget, "UV command failed with exit code");
    EXPECT_EQ(debug, (std::vector<std::string>{"DEBUG UV command failed with exit code: Some(2)",
                                               "DEBUG UV command failed with exit code: Some(1)",
                                               "DEBUG UV command failed with exit code: None"}));
}

TEST_F(PythonEnvTest, ManagedPythonIsInstalledOncePerVersionText) {
    vo::test::install_fake_uv(home.home());
    home.set_env("FAKE_UV_FAIL", "python install");
    home.set_env("FAKE_UV_STDERR", "boom");
    // The second round must fail as well: a failed install is not remembered, so each call tries
    // again.
    for (int i = 0; i < 2; ++i) {
        auto r = py::ensure_managed_python("3.11");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Failed to install managed Python 3.11: boom");
    }
    home.set_env("FAKE_UV_FAIL", std::nullopt);
    ASSERT_TRUE(py::ensure_managed_python("3.11"));
    ASSERT_TRUE(py::ensure_managed_python("3.11"));
    // The list is keyed by the version text, so "3.11.0" is installed separately although "3.11"
    // is already there.
    ASSERT_TRUE(py::ensure_managed_python("3.11.0"));
    // The three runs are the two failures and the first success. The repeated call added none, and
    // the "3.11.0" run does not count towards "3.11".
    EXPECT_EQ(count("python install 3.11"), 3u);
    EXPECT_EQ(count("python install 3.11.0"), 1u);
    EXPECT_TRUE(fs::is_directory(root() / "uv-python" / "cpython-3.11"));
}

TEST_F(PythonEnvTest, ManagedPythonPassesAFailedDownloadOnUnchanged) {
    vo::test::FakeUvReleaseHost host(vo::test::fake_uv_release_archive());
    host.fail_with(404);
    py::set_uv_download_source({.base_url = host.base_url()});
    auto r = py::ensure_managed_python("3.11");
    ASSERT_FALSE(r);
    // The "Failed to install managed Python" wording is added only when uv itself ran and failed;
    // a download error keeps its own message and URL.
    EXPECT_EQ(r.error().message(),
              fmt::format("Failed to download UV: HTTP 404 Not Found from {}{}", host.base_url(), kAssetPath));
}

TEST_F(PythonEnvTest, ZipArchivesYieldTheUvEntry) {
    const auto staging = home.root() / "zip";
    // uvx is stored first, so taking the first entry or matching on a name prefix would pick the
    // wrong file.
    write(staging / "pkg" / "uvx", "not uv");
    write(staging / "pkg" / "uv", "#!/bin/sh\necho zip uv\n");
    // The extra "sh" fills $0, so the staging folder arrives as $1 and needs no quoting of its
    // own. The test needs a zip tool on the PATH.
    auto zip = vo::test::run_capture(
        {"/bin/sh", "-c", R"(cd "$1" && zip -q -r out.zip pkg/uvx pkg/uv)", "sh", staging.string()});
    ASSERT_EQ(zip.exit_code, 0) << zip.err;
    const auto binary = root() / "tools" / "uv";
    // The tools folder does not exist yet, so the extraction has to create it.
    ASSERT_TRUE(py::extract_zip(read(staging / "out.zip"), binary));
    EXPECT_EQ(read(binary), "#!/bin/sh\necho zip uv\n");

    // The good binary is removed first, so that the last check can tell whether the unreadable
    // archive left a file behind.
    fs::remove(binary);
    auto bad = py::extract_zip("not a zip", binary);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to read UV zip archive");
    EXPECT_FALSE(fs::exists(binary));
}
