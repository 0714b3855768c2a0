/*
 * Puts a scripted uv in place of the real one, either installed under a home directory or packed
 * into a release archive that a loopback HTTP host serves. The script writes a log as it runs, and
 * the functions here parse that log into runs a test can count and compare. The release host keeps
 * its server, archive and request list in one Impl, whose mutex guards what the server threads and
 * the test both touch.
 */
#include "support/fake_uv.hpp"

#include "support/loopback_server.hpp"
#include "support/run_capture.hpp"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vo::test {
namespace fs = std::filesystem;

fs::path fake_uv_script() { return fs::path(VO_SOURCE_DIR) / "tests" / "support" / "fake_uv" / "uv"; }

// Can be called repeatedly for the same home, since an existing copy is overwritten.
fs::path install_fake_uv(const fs::path& home) {
    const auto target = home / ".quarn" / "tools" / "uv";
    fs::create_directories(target.parent_path());
    fs::copy_file(fake_uv_script(), target, fs::copy_options::overwrite_existing);
    // Sets the executable bits whatever mode the script has in the source tree.
    fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
    return target;
}

fs::path fake_uv_log(const fs::path& home) { return home / ".quarn" / "tools" / "fake-uv.log"; }

std::string fake_uv_release_archive(WithUv with_uv, std::string_view top) {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "fake-uv-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake_uv_release_archive: mkdtemp failed");
    const fs::path staging(pattern);
    fs::create_directories(staging / top);
    fs::copy_file(fake_uv_script(), staging / top / "uv");
    fs::permissions(staging / top / "uv", fs::perms(0755), fs::perm_options::replace);
    std::ofstream(staging / top / "uvx") << "#!/bin/sh\necho uvx is not uv\n";
    const auto out = staging / "release.tar.gz";
    // The paths travel as positional parameters, so blanks in them need no extra quoting. The "sh"
    // after the script fills $0, which makes staging $1, the output $2 and `top` $3.
    const std::string script = with_uv == WithUv::Yes ? R"(cd "$1" && tar -czf "$2" "$3/uvx" "$3/uv")"
                                                      : R"(cd "$1" && tar -czf "$2" "$3/uvx")";
    auto tar = run_capture({"/bin/sh", "-c", script, "sh", staging.string(), out.string(), std::string(top)});
    if (tar.exit_code != 0) throw std::runtime_error("fake_uv_release_archive: tar failed: " + tar.err);
    std::ifstream in(out, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    fs::remove_all(staging);
    return bytes.str();
}

std::string FakeUvRun::command() const {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

// The log holds tab-separated lines. "run", "venv", "/h/x" starts a run with the arguments venv
// and /h/x, and an "env" line adds its NAME=value to the run before it. Other lines are skipped,
// as is an "env" line ahead of the first run.
std::vector<FakeUvRun> read_fake_uv_log(const fs::path& log) {
    std::vector<FakeUvRun> runs;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Splits by hand so that empty arguments survive: two tabs in a row give an empty field.
        for (;;) {
            auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields[0] == "run") {
            runs.push_back({std::vector<std::string>(fields.begin() + 1, fields.end()), {}});
        } else if (fields[0] == "env" && fields.size() == 2 && !runs.empty()) {
            // Splits at the first "=", so the value may contain more of them.
            auto eq = fields[1].find('=');
            runs.back().env[fields[1].substr(0, eq)] = fields[1].substr(eq + 1);
        }
    }
    return runs;
}

// Matches whole words: "pip" counts "pip install x" but not "pipx run". Equality is tested first,
// so a command that passes starts_with is longer than the prefix and the index is in range.
std::size_t count_runs(const std::vector<FakeUvRun>& runs, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& run : runs) {
        const auto cmd = run.command();
        if (cmd == prefix || (cmd.starts_with(prefix) && cmd[prefix.size()] == ' ')) ++n;
    }
    return n;
}

struct FakeUvReleaseHost::Impl {
    httplib::Server server;
    std::string archive;
    mutable std::mutex mutex;
    int status = 200;
    std::vector<Request> requests;
    std::optional<LoopbackServer> running;  // last: stops before the state it reads goes
};

FakeUvReleaseHost::FakeUvReleaseHost(std::string archive) : impl_(std::make_unique<Impl>()) {
    impl_->archive = std::move(archive);
    impl_->server.Get(R"(/astral-sh/uv/releases/download/.*)",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          // The request is recorded before the status is looked at, so failed
                          // downloads show up in requests() too.
                          std::lock_guard lock(impl_->mutex);
                          impl_->requests.push_back({req.path, req.get_header_value("User-Agent")});
                          if (impl_->status != 200) {
                              res.status = impl_->status;
                              return;
                          }
                          res.set_content(impl_->archive, "application/gzip");
                      });
    // The server starts after the archive and the handler are in place, so the first request
    // already finds both.
    impl_->running.emplace(impl_->server);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
FakeUvReleaseHost::~FakeUvReleaseHost() = default;

std::string FakeUvReleaseHost::base_url() const { return impl_->running->origin(); }

void FakeUvReleaseHost::fail_with(int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
}

std::vector<FakeUvReleaseHost::Request> FakeUvReleaseHost::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace vo::test
