#pragma once
// The fake uv and the loopback host that serves it, for every test that
// needs Python environments (venvs, project sync, script preparation).
//
// The fake itself is tests/support/fake_uv/uv, a POSIX sh script; its header
// lists what it implements and the FAKE_UV_* knobs that steer it.
//
// Two ways to hand it to the code under test:
//   vo::test::TempHome home;
//   vo::test::install_fake_uv(home.home());             // ~/.quarn/tools/uv: no download
// or, to go through the download path:
//   vo::test::FakeUvReleaseHost host(vo::test::fake_uv_release_archive());
//   quarn::core::python::set_uv_download_source({.base_url = host.base_url()});
//
// Either way the fake logs every run to ~/.quarn/tools/fake-uv.log (or
// $FAKE_UV_LOG); read it back with read_fake_uv_log.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vo::test {

// The script in the source tree.
[[nodiscard]] std::filesystem::path fake_uv_script();

// Copies the fake to <home>/.quarn/tools/uv (mode 0755) and returns that path.
std::filesystem::path install_fake_uv(const std::filesystem::path& home);

// Where the fake installed under `home` logs by default.
[[nodiscard]] std::filesystem::path fake_uv_log(const std::filesystem::path& home);

// A release-style .tar.gz: "<top>/uvx" (an entry that must not be taken for
// uv) followed by "<top>/uv", the fake; without `with_uv`, the first alone.
enum class WithUv { Yes, No };
[[nodiscard]] std::string fake_uv_release_archive(WithUv with_uv = WithUv::Yes,
                                                  std::string_view top = "uv-x86_64-unknown-linux-gnu");

struct FakeUvRun {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the UV_* variables it saw

    // The arguments joined by blanks: "venv /h/.quarn/venvs/abc --python 3.11".
    [[nodiscard]] std::string command() const;
};

// Every logged run, oldest first; empty when there is no log.
[[nodiscard]] std::vector<FakeUvRun> read_fake_uv_log(const std::filesystem::path& log);

// How many logged runs start with `prefix` ("venv", "pip install").
[[nodiscard]] std::size_t count_runs(const std::vector<FakeUvRun>& runs, std::string_view prefix);

// Serves one archive at /astral-sh/uv/releases/download/<version>/<any asset>
// on 127.0.0.1 (port chosen by the system) until destroyed.
class FakeUvReleaseHost {
public:
    explicit FakeUvReleaseHost(std::string archive);
    ~FakeUvReleaseHost();
    FakeUvReleaseHost(const FakeUvReleaseHost&) = delete;
    FakeUvReleaseHost& operator=(const FakeUvReleaseHost&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;
    // Answer with this status and no body instead of the archive.
    void fail_with(int status);

    struct Request {
        std::string path;
        std::string user_agent;
    };
    [[nodiscard]] std::vector<Request> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vo::test
